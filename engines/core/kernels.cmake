# Tensors, thread pool, matrix kernels and safetensors reading (plain C++, no Qt).
# The vector code paths are separate sources compiled for their instruction sets; Kernels.cpp picks one at run
# time, so the library runs on any x86-64 processor.
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(OPENBLAS IMPORTED_TARGET openblas)
if(NOT OPENBLAS_FOUND)
  find_package(BLAS REQUIRED)
endif()

set(_kernels_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(vantaro_core_kernels STATIC
  ${_kernels_dir}/DType.cpp
  ${_kernels_dir}/Storage.cpp
  ${_kernels_dir}/Tensor.cpp
  ${_kernels_dir}/ThreadPool.cpp
  ${_kernels_dir}/QuantizedMatrix.cpp
  ${_kernels_dir}/Kernels.cpp
  ${_kernels_dir}/KernelsPortable.cpp
  ${_kernels_dir}/Safetensors.cpp)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  target_sources(vantaro_core_kernels PRIVATE ${_kernels_dir}/KernelsAvx2.cpp ${_kernels_dir}/KernelsAvx512.cpp)
  target_sources(vantaro_core_kernels PRIVATE ${_kernels_dir}/KernelsBf16.cpp)
  set_source_files_properties(${_kernels_dir}/KernelsBf16.cpp PROPERTIES COMPILE_OPTIONS
    "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx512bf16")
  set_source_files_properties(${_kernels_dir}/KernelsAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
  set_source_files_properties(${_kernels_dir}/KernelsAvx512.cpp PROPERTIES COMPILE_OPTIONS
    "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx512vnni")
  target_compile_definitions(vantaro_core_kernels PRIVATE VANTARO_KERNELS_X86=1)
endif()

target_include_directories(vantaro_core_kernels PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(vantaro_core_kernels PRIVATE -O3)
target_link_libraries(vantaro_core_kernels PUBLIC Threads::Threads PRIVATE nlohmann_json::nlohmann_json)
if(OPENBLAS_FOUND)
  target_link_libraries(vantaro_core_kernels PUBLIC PkgConfig::OPENBLAS)
else()
  target_link_libraries(vantaro_core_kernels PUBLIC BLAS::BLAS)
endif()
set_target_properties(vantaro_core_kernels PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
target_link_libraries(vantaro_engine_core INTERFACE vantaro_core_kernels)
