// Prints the CRC-64/NVME of a file as the service writes it (Base64 of the
// eight big-endian bytes), reading it in 8 MiB pieces.
//
//   crc64nvme_file FILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "Varnel_Extension/Checksum/CRC64NVME.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: crc64nvme_file FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "crc64nvme_file: cannot open " << argv[1] << "\n";
    return 1;
  }
  std::string buffer(8 << 20, '\0');
  std::uint64_t reg = varnel::CRC64NVME::kInitialRegister;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    varnel::CRC64NVME::update(
        std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())), reg);
  }
  if (in.bad()) {
    std::cerr << "crc64nvme_file: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::cout << varnel::CRC64NVME::wireForm(~reg) << "\n";
  return 0;
}
