/*
 * Labels the given text "hls" and hands it back unchanged.
 */
#include "live/classify.h"

LiveLink classifyLiveURL(std::string_view text) { return {"hls", std::string(text)}; }
