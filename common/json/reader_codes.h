// Private to the reader's sources: the malformed-text errors and their texts.
#pragma once

#include <string_view>

#include "common/json/reader.h"
#include "common/result.h"

namespace vl::json {

namespace detail {

// The malformed-text errors. The underlying type has to stay std::uint8_t to match the declaration
// in reader.h, and any code added here needs a case in code_message and, if it marks an early end
// of text, in code_category.
enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// Gives each code its fixed message. The return after the switch is reached only for a value
// outside the listed codes, such as an integer cast to Code, and gives "invalid JSON".
inline std::string_view code_message(Code code) {
  using C = Code;
  switch (code) {
    case C::EofWhileParsingList: return "EOF while parsing a list";
    case C::EofWhileParsingObject: return "EOF while parsing an object";
    case C::EofWhileParsingString: return "EOF while parsing a string";
    case C::EofWhileParsingValue: return "EOF while parsing a value";
    case C::ExpectedColon: return "expected `:`";
    case C::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case C::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case C::ExpectedSomeIdent: return "expected ident";
    case C::ExpectedSomeValue: return "expected value";
    case C::InvalidEscape: return "invalid escape";
    case C::InvalidNumber: return "invalid number";
    case C::NumberOutOfRange: return "number out of range";
    case C::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case C::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case C::KeyMustBeAString: return "key must be a string";
    case C::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case C::TrailingComma: return "trailing comma";
    case C::TrailingCharacters: return "trailing characters";
    case C::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case C::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Only the four EofWhileParsing codes count as end-of-text errors. Every other code is a syntax
// error, including UnexpectedEndOfHexEscape and TrailingCharacters.
inline JsonErrorCategory code_category(Code code) {
  using C = Code;
  switch (code) {
    case C::EofWhileParsingList:
    case C::EofWhileParsingObject:
    case C::EofWhileParsingString:
    case C::EofWhileParsingValue: return JsonErrorCategory::Eof;
    default: return JsonErrorCategory::Syntax;
  }
}

// Only the four JSON white-space bytes count. Both tests take an int, so a negative value such as
// peek_token's end-of-text result is neither space nor digit.
inline bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace detail
}  // namespace vl::json
