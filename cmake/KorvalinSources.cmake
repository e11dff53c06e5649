# The sources of the korvalin_voip library, relative to the repository root:
# the one list that the main build (CMakeLists.txt) and the libFuzzer build
# (fuzz/CMakeLists.txt) compile, each with its own flags.
set(KORVALIN_VOIP_SOURCES
  src/korvalin/voip/udp/Server.cpp
  src/korvalin/voip/sip/Message.cpp
  src/korvalin/voip/sip/SdpMessage.cpp
  src/korvalin/voip/sip/MessageFactory.cpp
  src/korvalin/voip/sip/Client.cpp
  src/korvalin/voip/sip/Digest.cpp
  src/korvalin/voip/sip/Registry.cpp
  src/korvalin/voip/sip/RegistryStore.cpp
  src/korvalin/voip/sip/Session.cpp
  src/korvalin/voip/sip/Server.cpp
  src/korvalin/voip/handlers/Authenticator.cpp
  src/korvalin/voip/handlers/RequestHandler.cpp
  src/korvalin/voip/handlers/Subscriptions.cpp
)
