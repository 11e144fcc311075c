# The recorder's two capture streams (computer output monitor, microphone) over the PulseAudio client API.
add_library(vantaro_audio_capture STATIC
    ${CMAKE_CURRENT_LIST_DIR}/CaptureError.h
    ${CMAKE_CURRENT_LIST_DIR}/CaptureDevices.h ${CMAKE_CURRENT_LIST_DIR}/CaptureDevices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CaptureStream.h ${CMAKE_CURRENT_LIST_DIR}/CaptureStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseCaptureConnection.h ${CMAKE_CURRENT_LIST_DIR}/PulseCaptureConnection.cpp)
target_include_directories(vantaro_audio_capture PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantaro_audio_capture PUBLIC Qt6::Core vantaro_media PRIVATE PkgConfig::PULSE)
