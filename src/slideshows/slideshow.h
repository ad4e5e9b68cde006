// Photo slideshows with music: the list, the form that makes one, and the full-screen show.
// Photos and music go into the App's current object store; the record keeps their playable URLs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

struct App;
class Request;
class ResponseWriter;

// Largest number of file parts in the "photos" field; a form with more is refused before any
// file is stored.
inline constexpr int kMaxSlidePhotos = 80;
inline constexpr const char* kTooManyPhotos = "Too many photos: at most 80 in one slideshow.";
inline constexpr const char* kCouldNotReadPhotos = "Could not read photos.";
inline constexpr const char* kNoPhotos = "Add at least one JPG, PNG, WebP or GIF.";

// The lower-cased extension of an uploaded file name, from its last dot ("" when there is none,
// or when that dot sits before the last "/" or "\").
std::string uploadExtension(std::string_view filename);
bool isSlidePhoto(std::string_view extension);
bool isSlideMusic(std::string_view extension);
// Seconds per slide from the form text: unreadable, below 2 -> 4; above 30 -> 30.
int slideSeconds(std::string_view text);

[[nodiscard]] Status handleShows(App& app, const Request& r, ResponseWriter& w);
[[nodiscard]] Status handleShowNew(App& app, const Request& r, ResponseWriter& w);
[[nodiscard]] Status handleShowWatch(App& app, const Request& r, ResponseWriter& w);
