// The steering of datagrams over the shared relay sockets by the key in
// their payload: key mod the sockets in use, in the order the sockets were
// bound; datagrams too short for the key go to the first socket.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform.h"
#include "port_range.h"

namespace {

constexpr int SOCKETS = 4;
constexpr uint32_t KEY_AT = 2;

struct shared_port {
    held_port port = held_port::pick();
    std::array<socket_handle, SOCKETS> sockets{};
    int sender = -1;

    shared_port() {
        port.hand_over();
        for (auto& s : sockets)
            s = net_udp_bind_relay(port.number(), true);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~shared_port() {
        for (auto s : sockets)
            net_close(s);
        if (sender >= 0) close(sender);
    }
    void send(const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port.number());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The socket that received the next datagram, or -1 when none did
    // within a second.
    int receiver_of_next() {
        for (int round = 0; round < 1000; ++round) {
            for (int i = 0; i < SOCKETS; ++i) {
                uint8_t buf[64];
                net_datagram d{buf, 0, {}};
                if (net_recv_batch(sockets[static_cast<size_t>(i)], &d, 1, sizeof buf) == 1) return i;
            }
            usleep(1000);
        }
        return -1;
    }
};

std::vector<uint8_t> keyed(uint16_t key) {
    return {0x56, 0x52, static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8), 0, 0};
}

TEST(UdpSteer, DatagramsGoToTheirKeyModTheSocketsInUse) {
    shared_port p;
    for (auto s : p.sockets)
        ASSERT_NE(s, INVALID_SOCKET_HANDLE);
    ASSERT_TRUE(net_udp_steer(p.sockets[2], SOCKETS, KEY_AT)) << net_error_text();
    const uint16_t keys[] = {1, 2, 3, 4, 5, 0x0100, 0x0101, 0x01FF, 0xFFFF};
    for (uint16_t key : keys) {
        p.send(keyed(key));
        EXPECT_EQ(p.receiver_of_next(), key % SOCKETS) << "key " << key;
    }
    p.send({0x56, 0x52, 7});  // too short for the key
    EXPECT_EQ(p.receiver_of_next(), 0);

    ASSERT_TRUE(net_udp_steer(p.sockets[0], 3, KEY_AT));
    for (uint16_t key : keys) {
        p.send(keyed(key));
        EXPECT_EQ(p.receiver_of_next(), key % 3) << "key " << key << ", three in use";
    }
    ASSERT_TRUE(net_udp_steer(p.sockets[0], 1, KEY_AT));
    for (uint16_t key : keys) {
        p.send(keyed(key));
        EXPECT_EQ(p.receiver_of_next(), 0) << "key " << key << ", one in use";
    }
}

}  // namespace
#endif
