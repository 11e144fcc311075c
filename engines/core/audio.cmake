# Audio file decoding to 16 kHz mono float samples, over FFmpeg.
pkg_check_modules(FFMPEG_AUDIO REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
add_library(vantaro_core_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/AudioDecoder.cpp)
target_include_directories(vantaro_core_audio PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantaro_core_audio PRIVATE PkgConfig::FFMPEG_AUDIO)
set_target_properties(vantaro_core_audio PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
target_link_libraries(vantaro_engine_core INTERFACE vantaro_core_audio)
