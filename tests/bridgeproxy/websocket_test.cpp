// A WebSocket opened through the proxy as a plain request (not CONNECT):
// the target checks the handshake as a WebSocket server does, and echoes a
// frame.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"

namespace {

using namespace peers;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a field of head, "" when absent.
std::string field(const std::string& head, const std::string& name) {
  const std::string wanted = "\r\n" + lower(name) + ":";
  auto at = lower(head).find(wanted);
  if (at == std::string::npos) return "";
  at += wanted.size();
  std::string value = head.substr(at, head.find("\r\n", at) - at);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

bool hasToken(const std::string& list, const std::string& token) {
  std::string padded = "," + lower(list) + ",";
  for (char& c : padded) {
    if (c == ' ') c = ',';
  }
  return padded.find("," + lower(token) + ",") != std::string::npos;
}

// Sec-WebSocket-Accept for a key: base64 of the SHA-1 of key and the fixed GUID.
std::string acceptFor(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

struct Frame {
  int opcode = 0;
  std::string payload;
};

// One final frame, masked as a client must send it, unmasked as a server.
std::string encode(const Frame& frame, bool masked) {
  std::string out;
  out += static_cast<char>(0x80 | frame.opcode);
  const std::size_t size = frame.payload.size();
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (size < 126) {
    out += static_cast<char>(maskBit | static_cast<char>(size));
  } else {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  }
  const std::string mask = "\x3a\x91\x07\xc4";
  if (!masked) return out + frame.payload;
  out += mask;
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  return out;
}

// Reads one frame (payloads up to 64 KiB); none when the connection ends or
// the frame's masking is not what its sender must use.
std::optional<Frame> readFrame(Socket& s, bool mustBeMasked) {
  const std::string start = s.readExactly(2);
  if (start.size() != 2) return std::nullopt;
  const bool masked = (start[1] & 0x80) != 0;
  if (masked != mustBeMasked) return std::nullopt;
  std::size_t size = static_cast<unsigned char>(start[1]) & 0x7f;
  if (size == 126) {
    const std::string extended = s.readExactly(2);
    if (extended.size() != 2) return std::nullopt;
    size = static_cast<std::size_t>(static_cast<unsigned char>(extended[0])) << 8 | static_cast<unsigned char>(extended[1]);
  } else if (size > 126) {
    return std::nullopt;
  }
  const std::string mask = masked ? s.readExactly(4) : "";
  Frame frame{start[0] & 0x0f, s.readExactly(size)};
  if (frame.payload.size() != size) return std::nullopt;
  for (std::size_t i = 0; masked && i < size; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  return frame;
}

// A WebSocket server: refuses a handshake that is not one with 426, as
// servers do, else echoes every data frame until a close frame.
void webSocketEcho(Socket& s) {
  auto head = s.readHead();
  if (!head) return;
  const std::string key = field(*head, "Sec-WebSocket-Key");
  const bool handshake = head->starts_with("GET ") && hasToken(field(*head, "Upgrade"), "websocket") &&
                         hasToken(field(*head, "Connection"), "upgrade") &&
                         field(*head, "Sec-WebSocket-Version") == "13" && key.size() == 24;
  if (!handshake) {
    const std::string text = "not a WebSocket handshake";
    s.send("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text);
    return;
  }
  s.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptFor(key) + "\r\n\r\n");
  while (auto frame = readFrame(s, true)) {
    if (frame->opcode == 0x8) {
      s.send(encode(*frame, false));
      return;
    }
    s.send(encode(*frame, false));
  }
}

TEST(BridgeproxyWebSocket, AHandshakeSentAsAPlainRequestOpensTheSocket) {
  HandDrivenTarget target(webSocketEcho);
  RunningProxy proxy;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET http://127.0.0.1:" + std::to_string(target.port()) +
                          "/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  auto head = device.readHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 101 Switching Protocols") << *head;
  EXPECT_EQ(field(*head, "Sec-WebSocket-Accept"), acceptFor(key));
  EXPECT_TRUE(hasToken(field(*head, "Upgrade"), "websocket")) << *head;

  for (const Frame& sent : {Frame{0x1, "hello through the proxy"}, Frame{0x2, std::string(300, '\xa5')}}) {
    ASSERT_TRUE(device.send(encode(sent, true)));
    auto echoed = readFrame(device, false);
    ASSERT_TRUE(echoed) << sent.opcode;
    EXPECT_EQ(echoed->opcode, sent.opcode);
    EXPECT_EQ(echoed->payload, sent.payload);
  }
  ASSERT_TRUE(device.send(encode(Frame{0x8, "\x03\xe8"}, true)));
  auto closing = readFrame(device, false);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode, 0x8);
  EXPECT_TRUE(device.closedByPeer(5s));
}

}  // namespace
