# Tensors, thread pool, kernels (every code path the processor supports, against plain reference loops) and
# safetensors files written by the tests, valid and broken.
if(TARGET vantaro_core_kernels)
  vantaro_add_test(NAME engines_core_kernels_test GTEST
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/TensorTest.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/ThreadPoolTest.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/KernelsTest.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/QuantizedKernelsTest.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/SafetensorsTest.cpp
                   LIBS vantaro_core_kernels
                   LABELS engines TIMEOUT 600)
endif()
