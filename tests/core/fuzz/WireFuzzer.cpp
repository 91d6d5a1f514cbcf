// libFuzzer entry: every input must keep the wire decoders' property.
#include "WireFuzzCheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken =
      qm::test::checkWireInput(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
