# The sources of the korvalin_voip library, relative to the repository root:
# the one list that the main build (CMakeLists.txt) and the libFuzzer build
# (fuzz/CMakeLists.txt) compile, each with its own flags. They are named by
# folder of src/korvalin/voip (NAME for NAME.cpp).
set(_korvalin_voip_udp Server)
set(_korvalin_voip_sip
  Message SdpMessage MessageFactory Client Digest Registry RegistryStore Session Server SipText)
set(_korvalin_voip_handlers Authenticator CallRelay Forks Registrar Replies RequestHandler Routing Subscriptions)
set(_korvalin_voip_stream Framer)

set(KORVALIN_VOIP_SOURCES)
foreach(_korvalin_folder udp sip handlers stream)
  foreach(_korvalin_name IN LISTS _korvalin_voip_${_korvalin_folder})
    list(APPEND KORVALIN_VOIP_SOURCES src/korvalin/voip/${_korvalin_folder}/${_korvalin_name}.cpp)
  endforeach()
  unset(_korvalin_voip_${_korvalin_folder})
endforeach()
unset(_korvalin_folder)
unset(_korvalin_name)
