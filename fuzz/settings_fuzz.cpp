// Fuzzes the env file reader and the settings reader over whatever values it gives: any text
// reads, and the numbers stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const EnvVars vars = parseEnvText(in);
    for (const auto& [key, value] : vars) {
        if (key.empty() || key.size() > in.size() || value.size() > in.size()) {
            __builtin_trap();
        }
    }
    const Settings s = readSettings(withEnvFile({}, vars), {"tarvix"});
    if (s.start.encodeWorkers < 1 || s.start.encodeWorkers > 16 || s.start.httpLoops < 0 ||
        s.start.httpLoops > 64 || s.iptvOutMaxChannels < 1 || s.iptvOutMaxChannels > 1000 ||
        s.maxRestreams < 1 || s.maxUploadBytes < 0 || s.start.startupWait.count() < 0) {
        __builtin_trap();
    }
    return 0;
}
