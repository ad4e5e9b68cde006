// Feeds arbitrary bytes to the server's request parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/conn/request_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Request r;
    std::string body;
    (void)parseRequestBytes(std::string_view(reinterpret_cast<const char*>(data), size), r, body);
    (void)r.query("a");
    return 0;
}
