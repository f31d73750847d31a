// A fast stand-in for an upstream resolver: answers every query at once
// with one record of the queried type (A, AAAA or TXT; none for others).
//   fake_upstream ADDRESS [PORT] [A-ADDRESS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_upstream ADDRESS [PORT] [A-ADDRESS]\n");
    return 2;
  }
  const int port = argc > 2 ? std::atoi(argv[2]) : 53;
  in_addr answer{};
  inet_pton(AF_INET, argc > 3 ? argv[3] : "198.51.100.1", &answer);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, argv[1], &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::uint8_t buffer[4096];
  for (;;) {
    sockaddr_in client{};
    socklen_t clientSize = sizeof client;
    ssize_t n = recvfrom(fd, buffer, 2048, 0, reinterpret_cast<sockaddr*>(&client), &clientSize);
    if (n < 17) continue;
    // The question ends after the name's root label, then type and class.
    ssize_t end = 12;
    while (end < n && buffer[end] != 0) end += buffer[end] + 1;
    end += 5;
    if (end > n) continue;
    const std::uint16_t qtype = static_cast<std::uint16_t>(buffer[end - 4] << 8 | buffer[end - 3]);
    std::uint8_t rdata[16] = {};
    std::uint16_t rdlength = 0;
    if (qtype == 1) {
      std::memcpy(rdata, &answer, 4);
      rdlength = 4;
    } else if (qtype == 28) {
      rdata[15] = 1;
      rdlength = 16;
    } else if (qtype == 16) {
      rdata[0] = 1;
      rdata[1] = 'x';
      rdlength = 2;
    }
    buffer[2] = 0x81;
    buffer[3] = 0x80;
    buffer[6] = 0;
    buffer[7] = rdlength ? 1 : 0;
    std::memset(buffer + 8, 0, 4);  // no authority, no additional (EDNS dropped)
    ssize_t out = end;
    if (rdlength) {
      const std::uint8_t record[] = {0xC0, 0x0C, static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype),
                                     0, 1, 0, 0, 1, 44, 0, static_cast<std::uint8_t>(rdlength)};
      std::memcpy(buffer + out, record, sizeof record);
      out += sizeof record;
      std::memcpy(buffer + out, rdata, rdlength);
      out += rdlength;
    }
    sendto(fd, buffer, static_cast<std::size_t>(out), 0, reinterpret_cast<sockaddr*>(&client), clientSize);
  }
}
