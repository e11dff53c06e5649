// KorvalinVoIP: a SIP registrar and call relay for phones on a local network.
// Runs until a character (or the end of input) arrives on standard input.

#include "korvalin/voip/sip/Server.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cxxopts.hpp>
#include <iostream>
#include <string>

namespace {

#if CXXOPTS__VERSION_MAJOR > 3 || (CXXOPTS__VERSION_MAJOR == 3 && CXXOPTS__VERSION_MINOR >= 1)
using OptionError = cxxopts::exceptions::exception;
#else
using OptionError = cxxopts::OptionException;
#endif

// The port the socket binds is the port the Contact lines advertise, so it
// must be one a phone can reach.
bool validPort(int port) { return port >= 1 && port <= 65535; }

// inet_addr answers INADDR_NONE for text that is no IPv4 address; binding that
// would succeed and never receive a phone's datagram.
bool validIp(const std::string& ip) {
    return ::inet_addr(ip.c_str()) != INADDR_NONE || ip == "255.255.255.255";
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("KorvalinVoIP", "Server for handling VoIP calls based on sip.\n");
    options.add_options()
        ("h,help", "Print usage")
        ("i,ip", "Sip server ip", cxxopts::value<std::string>())
        ("p,port", "UDP port to listen on for SIP", cxxopts::value<int>()->default_value("5060"));

    std::string ip;
    int port = 0;
    try {
        const auto result = options.parse(argc, argv);
        if (result.count("help") > 0) {
            std::cout << options.help() << std::endl;
            return 0;
        }
        ip = result["ip"].as<std::string>();
        port = result["port"].as<int>();
    } catch (const OptionError&) {
        std::cout << options.help() << std::endl;
        return 0;
    }
    if (!validIp(ip) || !validPort(port)) {
        std::cout << options.help() << std::endl;
        return 0;
    }

    KORVALIN::VOIP::SIP::SipServer server(std::move(ip), port);
    std::cout << "Server has been started. Listening ..." << std::endl;
    std::cout << "Press any key to stop." << std::endl << std::endl;
    std::getchar();
    std::cout << "Shutting down ...\nDone!" << std::endl;
    return 0;
}
