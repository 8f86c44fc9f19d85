#include "platform/local/mask.h"

#include <algorithm>
#include <cctype>

namespace local {
namespace {

// How far a value without quotes or brackets reaches.
enum class Extent {
  kId,        // an identifier: to the next delimiter of any kind
  kPassword,  // may hold any sign: to & or white space
  kHeader,    // a header with several parts: to the end of the line, after '=' also to &
};

struct Key {
  std::string_view name;
  Extent extent;
};

constexpr Key kKeys[] = {
    {"sid", Extent::kId},
    {"sessionid", Extent::kId},
    {"session_id", Extent::kId},
    {"token", Extent::kId},
    {"otp_code", Extent::kId},
    {"recserialnum", Extent::kId},  // with the next one, what authenticates to a central-management host
    {"timestamp", Extent::kId},
    {"secret", Extent::kPassword},
    {"passwd", Extent::kPassword},
    {"pwd", Extent::kPassword},
    {"password", Extent::kPassword},
    {"cookie", Extent::kHeader},
    {"authcontent", Extent::kHeader},
    {"authorization", Extent::kHeader},
};

struct Range {
  std::size_t begin;
  std::size_t end;
};

constexpr std::size_t kNone = std::string_view::npos;

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsQuote(char c) {
  return c == '"' || c == '\'';
}
bool IsWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}
// "%3D", which a name or value of a URL may hold.
bool IsEscape(std::string_view text, std::size_t pos) {
  return pos + 2 < text.size() && text[pos] == '%' && std::isxdigit(static_cast<unsigned char>(text[pos + 1])) != 0 &&
         std::isxdigit(static_cast<unsigned char>(text[pos + 2])) != 0;
}
char Lower(char c) {
  return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t SkipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

std::size_t FindOrEnd(std::string_view text, const char* stops, std::size_t pos) {
  return std::min(text.find_first_of(stops, pos), text.size());
}

// A key must begin the word or one of its parts: "_sid", "hostCookie" and "X-Auth-Token", but not "inside".
bool EndsInKey(std::string_view word, std::string_view key) {
  if (word.size() < key.size()) return false;
  const std::size_t begin = word.size() - key.size();
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (Lower(word[begin + i]) != key[i]) return false;
  }
  if (begin == 0) return true;
  const char before = word[begin - 1];
  return before == '_' || before == '-' || (IsUpper(word[begin]) && !IsUpper(before));
}

const Key* FindKey(std::string_view word) {
  for (const Key& key : kKeys) {
    if (EndsInKey(word, key.name)) return &key;
  }
  return nullptr;
}

std::size_t BackslashesBefore(std::string_view text, std::size_t pos) {
  std::size_t count = 0;
  while (count < pos && text[pos - count - 1] == '\\') ++count;
  return count;
}

// The quote that closes the one at `open`. Text quoted within quoted text has its quotes escaped, once more a level: a
// level is known by its count of backslashes, n, and a value at that level adds multiples of 2 (n + 1).
std::size_t FindClosingQuote(std::string_view text, std::size_t open, std::size_t from) {
  const std::size_t level = BackslashesBefore(text, open);
  for (std::size_t pos = text.find(text[open], from); pos != kNone; pos = text.find(text[open], pos + 1)) {
    const std::size_t backslashes = std::min(BackslashesBefore(text, pos), pos - from);
    if (backslashes % (2 * (level + 1)) == level) return pos - level;
  }
  return text.size();
}

// A bracket inside double quotes, or within a word, belongs to the value.
std::size_t FindClosingBracket(std::string_view text, std::size_t from) {
  bool quoted = false;
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    if (text[pos] == '"') quoted = !quoted;
    const bool closes = text[pos] == ']' && (pos + 1 == text.size() || !IsWord(text[pos + 1]));
    if (closes && !quoted) return pos;
  }
  return text.size();
}

// Parameters within a parameter: escaped separators.
std::size_t FindEscapedEnd(std::string_view text, std::size_t from) {
  const std::size_t end = FindOrEnd(text, "&;,\"'])}\\ \t\r\n", from);
  return std::min({end, text.find("%26", from), text.find("%22", from), text.find("%0", from)});
}

std::size_t FindPlainEnd(std::string_view text, Range word, std::size_t from, char separator, Extent extent) {
  if (extent == Extent::kId) return FindOrEnd(text, "&;,\"'])}\\ \t\r\n", from);
  if (extent == Extent::kPassword) return FindOrEnd(text, "& \t\r\n", from);
  const std::size_t lineEnd = FindOrEnd(text, separator == '=' ? "&\r\n" : "\r\n", from);
  const bool inQuotes = word.begin > 0 && IsQuote(text[word.begin - 1]);
  return inQuotes ? std::min(lineEnd, FindClosingQuote(text, word.begin - 1, from)) : lineEnd;
}

// The value that belongs to the key that ends the word; empty when no separator follows.
Range FindValue(std::string_view text, Range word, Extent extent) {
  std::size_t pos = word.end;
  while (pos < text.size() && text[pos] == '\\') ++pos;
  if (pos < text.size() && IsQuote(text[pos])) ++pos;
  pos = SkipBlanks(text, pos);
  const std::string_view escape = text.substr(std::min(pos, text.size()), 3);
  if (escape == "%3D" || escape == "%3d" || escape == "%3A" || escape == "%3a") {
    return {pos + 3, FindEscapedEnd(text, pos + 3)};
  }
  if (pos >= text.size() || (text[pos] != '=' && text[pos] != ':' && text[pos] != '[')) return {pos, pos};
  const char separator = text[pos];
  pos = SkipBlanks(text, pos + 1);
  if (separator == '[') return {pos, FindClosingBracket(text, pos)};
  if (pos < text.size() && text[pos] == '[') return {pos + 1, FindClosingBracket(text, pos + 1)};
  const std::size_t quote = std::min(text.find_first_not_of('\\', pos), text.size());
  if (quote < text.size() && IsQuote(text[quote])) return {quote + 1, FindClosingQuote(text, quote, quote + 1)};
  return {pos, FindPlainEnd(text, word, pos, separator, extent)};
}

// The password of "scheme://user:password@host"; pos stands behind "://". Passwords hold any character that people
// type, so the last @ before a blank or quote ends them, even where that masks part of a path.
Range FindUrlPassword(std::string_view text, std::size_t pos) {
  const std::string_view authority = text.substr(pos, FindOrEnd(text, "\"' \t\r\n", pos) - pos);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.substr(0, at).find(':');
  if (at == kNone || colon == kNone) return {pos, pos};
  return {pos + colon + 1, pos + at};
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string masked;
  std::size_t copied = 0;
  const auto mask = [&](Range value) {
    if (value.begin >= value.end) return;
    masked.append(text, copied, value.begin - copied).append("***");
    copied = value.end;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, 3, "://") == 0) {
      mask(FindUrlPassword(text, pos + 3));
      pos = std::max(copied, pos + 3);
      continue;
    }
    if (IsEscape(text, pos)) {  // its digits belong to no word
      pos += 3;
      continue;
    }
    Range word = {pos, pos};
    while (word.end < text.size() && IsWord(text[word.end])) ++word.end;
    const Key* key = FindKey(text.substr(pos, word.end - pos));
    if (key != nullptr) mask(FindValue(text, word, key->extent));
    pos = std::max({copied, word.end, pos + 1});
  }
  return masked.append(text, copied);
}

}  // namespace local
