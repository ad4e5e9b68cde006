// Binds described records (BOOST_DESCRIBE_STRUCT) to ctemplate dictionaries, so a page handler
// fills a plain record and the templates read its fields by name.
//
// What a template sees for a field `Name`:
//   text          {{Name}}; section {{#Name}} when it is not empty, {{#Name_empty}} when it is
//   number        {{Name}} (integers as they are, floating point in its shortest form)
//   bool          section {{#Name}} when true, {{#Name_false}} when false
//   record        section {{#Name}} holding the record's fields
//   optional      as the record when set; {{#Name_empty}} when nothing
//   list          section {{#Name}} once per element; {{#Name_empty}} when the list is empty.
//                 Elements that are text bind as {{Value}}
//   map           section {{#Name}} once per entry with {{Key}} and the value as above
//   SafeScript    {{Name:none}} inserts the text unescaped (see SafeScript)
//   Bound         whatever the value it holds binds to
// ctemplate has no {{else}} and no comparisons, hence the inverse sections: templates never need
// logic, and everything they print passes through the engine's context-aware escaping.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "web/dictionary.h"

// Script text a template inserts without escaping ({{Name:none}} inside a <script> element).
// Whoever builds one guarantees that it cannot end the element early: JSON with "<", ">" and "&"
// written as \u003c, \u003e and \u0026, as scriptSafeJSON produces.
struct SafeScript {
    std::string text;

    bool empty() const { return text.empty(); }
    bool operator==(const SafeScript&) const = default;
};

// scriptSafeJSON (common/strings.h) makes dumped JSON safe for such a field.

class Bound;

namespace binder_detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isStringMap : std::false_type {};
template <class V, class C, class A>
struct isStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
constexpr bool isRecord = boost::describe::has_describe_members<T>::value;

template <class T>
constexpr bool alwaysFalse = false;

std::string suffixed(std::string_view name, std::string_view suffix);
void bindText(PageDictionary& dict, std::string_view name, std::string_view text);
void bindFlag(PageDictionary& dict, std::string_view name, bool on);
void showEmpty(PageDictionary& dict, std::string_view name);
// The shortest text that reads back as the same number ("0.5", "3").
void bindNumber(PageDictionary& dict, std::string_view name, double value);

}  // namespace binder_detail

template <class T>
void bindRecord(PageDictionary& dict, const T& record);

// Binds one value as the field `name` of dict, by the rules at the top of this file.
template <class T>
void bindValue(PageDictionary& dict, std::string_view name, const T& value) {
    using namespace binder_detail;
    if (!dict.mentions(name)) {
        return;  // no template would read it
    }
    if constexpr (std::is_same_v<T, std::string>) {
        bindText(dict, name, value);
    } else if constexpr (std::is_same_v<T, SafeScript>) {
        bindText(dict, name, value.text);
    } else if constexpr (std::is_same_v<T, bool>) {
        bindFlag(dict, name, value);
    } else if constexpr (std::is_integral_v<T>) {
        dict.SetValue(name, std::to_string(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        bindNumber(dict, name, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Bound>) {
        value.bindInto(dict, name);
    } else if constexpr (isOptional<T>::value) {
        if (value) {
            bindValue(dict, name, *value);
        } else {
            showEmpty(dict, name);
        }
    } else if constexpr (isVector<T>::value) {
        if (value.empty()) {
            showEmpty(dict, name);
        }
        for (const auto& element : value) {
            auto* section = dict.AddSectionDictionary(name);
            if constexpr (isRecord<typename T::value_type>) {
                bindRecord(*section, element);
            } else {
                bindValue(*section, "Value", element);
            }
        }
    } else if constexpr (isStringMap<T>::value) {
        if (value.empty()) {
            showEmpty(dict, name);
        }
        for (const auto& [key, element] : value) {
            auto* section = dict.AddSectionDictionary(name);
            bindText(*section, "Key", key);
            if constexpr (isRecord<typename T::mapped_type>) {
                bindRecord(*section, element);
            } else {
                bindValue(*section, "Value", element);
            }
        }
    } else if constexpr (isRecord<T>) {
        bindRecord(*dict.AddSectionDictionary(name), value);
    } else {
        static_assert(alwaysFalse<T>, "the page binder has no rule for this field type");
    }
}

// Binds every public described member of the record (those of described bases included) as a
// field of dict.
template <class T>
void bindRecord(PageDictionary& dict, const T& record) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                             boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Members>(
        [&](auto member) { bindValue(dict, member.name, record.*member.pointer); });
}

// A value of any bindable type, held by a page field whose type the page layer does not know
// (records that belong to the features built on top of it, such as the admin counters). Features
// assign their own records; the template sees them exactly as if the field had that type.
// Copies share the held value, which is never changed after it is set.
class Bound {
public:
    Bound() = default;
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Bound>>>
    Bound(T value)  // NOLINT(google-explicit-constructor): pages assign records directly
        : value_(std::make_shared<const std::decay_t<T>>(std::move(value))),
          type_(&typeid(std::decay_t<T>)),
          bind_([](const void* held, PageDictionary& dict, std::string_view name) {
              bindValue(dict, name, *static_cast<const std::decay_t<T>*>(held));
          }) {}

    bool has_value() const { return value_ != nullptr; }
    // The held value when it has type T, else null.
    template <class T>
    const T* get() const {
        return value_ && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
    }
    // Binds the held value as the field `name`; nothing held shows {{#Name_empty}}.
    void bindInto(PageDictionary& dict, std::string_view name) const {
        if (value_) {
            bind_(value_.get(), dict, name);
        } else {
            binder_detail::showEmpty(dict, name);
        }
    }

private:
    std::shared_ptr<const void> value_;
    const std::type_info* type_ = nullptr;
    void (*bind_)(const void*, PageDictionary&, std::string_view) = nullptr;
};
