# Audio decoding: real files from the shared data folder and broken files written by the test.
if(TARGET vantaro_core_audio)
  vantaro_add_test(NAME engines_core_audio_test GTEST
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioDecoderTest.cpp
                   LIBS vantaro_engine_core
                   TIMEOUT 300)
endif()
