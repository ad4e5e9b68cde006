// A WebSocket member of a watch-together room on the real binary (/ws/sync).
#pragma once

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <string>

// A WebSocket member of a room; reads fail after 10 s of silence instead of hanging the suite.
class RoomSocket {
public:
    RoomSocket(int port, const std::string& query) : ws_(ioc_) {
        ws_.next_layer().connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        timeval tv{10, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1", "/ws/sync?" + query);
    }
    void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    nlohmann::json read() {
        boost::beast::flat_buffer buf;
        ws_.read(buf);
        return nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()));
    }
    // Reads until a message that has `key`, skipping the others (peers notices).
    nlohmann::json readWith(const std::string& key) {
        for (int i = 0; i < 20; ++i) {
            auto m = read();
            if (m.contains(key)) {
                return m;
            }
        }
        return {};
    }
    void close() { ws_.close(boost::beast::websocket::close_code::normal); }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};
