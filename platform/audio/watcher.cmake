# Whether the default microphone is in use by any client of the sound server.
add_library(vantaro_audio_watcher STATIC
    ${CMAKE_CURRENT_LIST_DIR}/MicrophoneWatcher.h
    ${CMAKE_CURRENT_LIST_DIR}/MicrophoneWatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MicrophoneWatcherConnection.h
    ${CMAKE_CURRENT_LIST_DIR}/MicrophoneWatcherConnection.cpp)
target_include_directories(vantaro_audio_watcher PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantaro_audio_watcher PUBLIC Qt6::Core PRIVATE PkgConfig::PULSE Threads::Threads)
