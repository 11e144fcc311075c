# FFT of any length, short-time power spectra and mel filterbanks: the front ends of the speech engines.
add_library(vantaro_core_spectral STATIC
    ${CMAKE_CURRENT_LIST_DIR}/Fft.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Stft.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MelFilterbank.cpp)
target_include_directories(vantaro_core_spectral PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantaro_core_spectral PUBLIC Threads::Threads)
set_target_properties(vantaro_core_spectral PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vantaro_engine_core INTERFACE vantaro_core_spectral)
