// A URL or request target, with an on-demand split into its parts and percent encoding.
//
// Threading: any number of threads may read one URL at once, although its split is made on first
// use and kept; assigning to a URL needs it to themselves.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "gantry/xml/element.h"

namespace Gantry::Web {

class URL {
  public:
    URL() = default;
    URL(std::string text);                             // NOLINT: implicit, a URL is its text
    URL(const char* text) : URL(std::string(text)) {}  // NOLINT
    URL(const URL& other) : text_(other.text_) {}
    URL& operator=(const URL& other);
    ~URL() { delete parts_.load(std::memory_order_acquire); }

    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }

    // "url" with children "scheme", "user", "password", "host", "port", "path", "query" and
    // "fragment", each present only when the text has that part:
    //   scheme://user:password@host:port/path?query#fragment
    // A target without a scheme ("/capture?x=1") has only a path and perhaps query and fragment.
    const XML::Element& split() const;
    // The part's text, empty when absent.
    std::string part(std::string_view name) const;
    std::string scheme() const { return part("scheme"); }
    std::string host() const { return part("host"); }
    // The port number, or 0 when there is none or it is not a number.
    int port() const;
    std::string path() const { return part("path"); }
    std::string query() const { return part("query"); }
    std::string fragment() const { return part("fragment"); }

    // Bytes below space or above '~' and the reserved characters ! # $ % & ' ( ) * + , / : ; =
    // ? @ [ ] become "%XX" (upper-case hex); a space becomes '+' in form mode and "%20"
    // otherwise.
    static std::string encode(std::string_view text, bool form = false);
    // "%XX" becomes that byte and, in form mode, '+' a space. A '%' not followed by two hex
    // digits is kept as it is.
    static std::string decode(std::string_view text, bool form = false);
    // The decoded value of the first parameter named name in a query ("a=1&b=2"); found is
    // false when there is none.
    static std::string query_value(const std::string& query, std::string_view name, bool& found);

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

  private:
    static std::unique_ptr<XML::Element> split_text(std::string_view text);

    std::string text_;
    // Set once by the first split; readers racing to make it keep the first and drop their own.
    mutable std::atomic<const XML::Element*> parts_{nullptr};
};

std::ostream& operator<<(std::ostream& out, const URL& url);

}  // namespace Gantry::Web
