# Asio and Beast are compiled once (separate compilation) into vx_asio; every target that
# uses Asio links it and inherits the definitions.
add_library(vx_asio STATIC ${CMAKE_SOURCE_DIR}/common/asio_impl.cpp)
target_compile_definitions(vx_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_STD_INVOKE_RESULT)
target_link_libraries(vx_asio PUBLIC Boost::headers Threads::Threads)
if(VX_OPENSSL)
  # Asio's TLS streams, over OpenSSL.
  target_compile_definitions(vx_asio PRIVATE VX_ASIO_SSL)
  target_link_libraries(vx_asio PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()
