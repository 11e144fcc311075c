# Model-hub client against a loopback hub started by the tests, and the BPE tokenizer on the Whisper vocabulary.
if(TARGET vantaro_core_hub)
  find_package(nlohmann_json 3 REQUIRED)
  vantaro_add_test(NAME engines_core_hub_test GTEST
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/HubClientTest.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/TokenizerTest.cpp
                   LIBS vantaro_core_hub nlohmann_json::nlohmann_json vantaro_hub_test_server
                   LABELS engines TIMEOUT 300)
endif()
