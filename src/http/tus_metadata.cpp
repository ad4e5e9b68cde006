#include "http/tus_metadata.h"

#include <boost/beast/core/detail/base64.hpp>

#include "common/strings.h"

std::optional<std::multimap<std::string, std::string>> parseTusMetadata(std::string_view header) {
    namespace b64 = boost::beast::detail::base64;
    std::multimap<std::string, std::string> out;
    for (const std::string& item : split(header, ',')) {
        std::string_view pair = trimSpace(item);
        if (pair.empty()) {
            continue;
        }
        size_t space = pair.find(' ');
        std::string key(pair.substr(0, space));
        std::string_view coded =
            space == std::string_view::npos ? std::string_view{} : trimSpace(pair.substr(space));
        if (key.empty() || coded.find(' ') != std::string_view::npos) {
            return std::nullopt;
        }
        // Room for a last group without its padding too (decoded_size counts whole groups only).
        std::string value((coded.size() + 3) / 4 * 3, '\0');
        auto [wrote, read] = b64::decode(value.data(), coded.data(), coded.size());
        // The decoder stops at the padding or at the first byte outside the alphabet.
        size_t unpadded = coded.size();
        for (int pad = 0; pad < 2 && unpadded > 0 && coded[unpadded - 1] == '='; ++pad) {
            --unpadded;
        }
        if (read != unpadded) {
            return std::nullopt;
        }
        value.resize(wrote);
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}
