// Feeds arbitrary bytes to the document store's loader, then writes what it
// read back out (the writer must accept anything the loader produces).
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/document_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = decodeDocument(std::string_view(reinterpret_cast<const char*>(data), size));
    if (doc) {
        std::string out = encodeDocument(*doc);
        auto again = decodeDocument(out);
        if (!again) {
            __builtin_trap();  // our own output must always read back
        }
    }
    return 0;
}
