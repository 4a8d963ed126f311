// Stand-in peer agent for tests: connects to the peer-link path of the service
// on 127.0.0.1 ("-p <port>") presenting the secret from its environment,
// subscribes to the two peer topics, appends what it receives to
// $QUON_AGENT_LOG, and runs until the link closes or it is killed.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace beast = boost::beast;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    int port = 8400;
    for (int i = 0; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-p") port = std::atoi(argv[i + 1]);
    const char* secret = std::getenv("QUON_PEER_SECRET");
    const char* logPath = std::getenv("QUON_AGENT_LOG");
    std::ofstream log(logPath ? logPath : "/dev/null", std::ios::app);
    try {
        asio::io_context ioc;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_verify_mode(asio::ssl::verify_none);
        beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(ioc, tls);
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        beast::get_lowest_layer(ws).connect(ep);
        ws.next_layer().handshake(asio::ssl::stream_base::client);
        std::string header = secret ? secret : "";
        ws.set_option(beast::websocket::stream_base::decorator([header](beast::websocket::request_type& req) {
            if (!header.empty()) req.set("X-Quon-Peer-Secret", header);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/api/app/quon/veskvpn/p2p/websocket");
        log << "connected pid=" << getpid() << " port=" << port << std::endl;
        ws.write(asio::buffer(std::string(R"({"method":"subscribe","topic":"/topic/p2p/vpn/connect"})")));
        ws.write(asio::buffer(std::string(R"({"method":"subscribe","topic":"/topic/p2p/vpn/disconnect"})")));
        for (;;) {
            beast::flat_buffer buf;
            ws.read(buf);
            log << "message " << beast::buffers_to_string(buf.data()) << std::endl;
        }
    } catch (const std::exception& e) {
        log << "ended " << e.what() << std::endl;
        return 1;
    }
}
