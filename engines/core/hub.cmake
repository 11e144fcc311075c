# Model-hub client with the shared hub cache layout, and the byte-level BPE tokenizer.
pkg_check_modules(HUB_DEPS REQUIRED IMPORTED_TARGET libcurl libcrypto)
find_package(nlohmann_json 3 REQUIRED)
add_library(vantaro_core_hub STATIC
  ${CMAKE_CURRENT_LIST_DIR}/BlobCheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ByteLevel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HubClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HubHttp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ModelCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PreTokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Tokenizer.cpp)
target_include_directories(vantaro_core_hub PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantaro_core_hub PRIVATE PkgConfig::HUB_DEPS PkgConfig::ICU nlohmann_json::nlohmann_json
                      Threads::Threads)
set_target_properties(vantaro_core_hub PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
target_link_libraries(vantaro_engine_core INTERFACE vantaro_core_hub)
