if(TARGET vantaro_core_spectral)
  vantaro_add_test(NAME core_spectral_test GTEST
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpectralTest.cpp
                   LIBS vantaro_core_spectral
                   LABELS engines TIMEOUT 300)
endif()
