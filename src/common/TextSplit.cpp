/*
 * Stateless parsers over 8-bit text. SplitFields walks a line field by field against a table of up
 * to four delimiter bytes. SplitHostPathPort removes the scheme and the path and passes the rest
 * to SplitHostPort, which chooses between a bracketed IPv6 address, a bare IPv6 address and
 * host:port. ParseKeyValues scans characters with name, value and quote states and builds a
 * ztSessionSettings, and HexToInt reads a leading hex number, wrapping at 32 bits.
 */
#include "common/TextSplit.h"

#include "common/TextUtil.h"

#include <array>

namespace {

// Blanks and control characters, as the files and typed addresses use them.
QByteArray TrimBlanks(const QByteArray& s) {
  // Every byte up to 0x20 counts, so "\t a \r" gives "a".
  qsizetype b = 0, e = s.size();
  while (b < e && uchar(s[b]) <= ' ') ++b;
  while (e > b && uchar(s[e - 1]) <= ' ') --e;
  return s.mid(b, e - b);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A bare IPv6 address, optionally with a zone ("fe80::1%eth0"): two or more
// colons and nothing but hex digits, dots and colons before the zone.
bool IsBareIPv6(const QByteArray& s) {
  qsizetype zone = s.indexOf('%');
  QByteArray addr = zone >= 0 ? s.left(zone) : s;
  // With fewer than two colons the text is host:port, for example "h:21".
  if (addr.count(':') < 2) return false;
  for (char c : addr) {
    if (!IsHexDigit(c) && c != ':' && c != '.') return false;
  }
  if (zone >= 0) {
    if (zone + 1 >= s.size()) return false;
    for (qsizetype i = zone + 1; i < s.size(); ++i) {
      if (uchar(s[i]) <= ' ' || s[i] == '/' || s[i] == '\\') return false;
    }
  }
  return true;
}

}  // namespace

int SplitFields(const QByteArray& text, const QByteArray& delimiters, const QByteArray& quote,
                QList<QByteArray>& list) {
  // Four slots; -1 is an empty slot that matches nothing (a NUL delimiter
  // is still a delimiter).
  std::array<int, 4> slot{-1, -1, -1, -1};
  for (int i = 0; i < 4 && i < delimiters.size(); ++i) slot[i] = uchar(delimiters[i]);
  for (int i = 0; i < 3; ++i) {
    // Delimiters "\\t;" give the slots TAB, -1, ';', -1.
    if (slot[i] == '\\' && slot[i + 1] == 't') {
      slot[i] = '\t';
      slot[i + 1] = -1;
    }
  }
  auto isDelim = [&slot](char c) {
    int u = uchar(c);
    return u == slot[0] || u == slot[1] || u == slot[2] || u == slot[3];
  };

  list.clear();
  const qsizetype n = text.size();
  // Empty text gives no fields, while a trailing delimiter adds one empty field.
  if (n == 0) return 0;
  const qsizetype ql = quote.size();

  qsizetype p = 0;
  bool more = true;
  while (more) {
    if (ql > 0 && text.mid(p, ql) == quote) {
      qsizetype start = p + ql;
      qsizetype close = -1;
      // With quote " and delimiter ;, the text "a"b";c gives the fields a"b and c, because the
      // inner quote is followed by b.
      for (qsizetype q = text.indexOf(quote, start); q >= 0; q = text.indexOf(quote, q + 1)) {
        qsizetype after = q + ql;
        if (after == n || isDelim(text[after])) {
          close = q;
          break;
        }
      }
      // An unclosed quote takes the rest of the text, unquoted and untrimmed.
      if (close < 0) {
        list.append(text.mid(start));
        more = false;
      } else {
        list.append(text.mid(start, close - start));
        p = close + ql + 1;
        // A quote that ends the text stops the loop, so no empty field follows it.
        more = close + ql < n;
      }
    } else {
      qsizetype d = p;
      while (d < n && !isDelim(text[d])) ++d;
      list.append(TrimBlanks(text.mid(p, d - p)));
      more = d < n;
      p = d + 1;
    }
  }
  return int(list.size());
}

QByteArray SplitHostPort(const QByteArray& address, int& port) {
  QByteArray s = TrimBlanks(address);
  qsizetype scheme = s.indexOf("://");
  if (scheme >= 0) s = s.mid(scheme + 3);

  if (s.startsWith('[')) {
    qsizetype close = s.indexOf(']');
    // A "[" without a "]" falls through to the checks below.
    if (close > 0) {
      QByteArray rest = s.mid(close + 1);
      if (rest.startsWith(':'))
        port = ztText::ToInt(rest.mid(1), 0);
      else if (!rest.isEmpty())
        port = 0;  // junk after the bracket is no port
      return s.mid(1, close - 1);
    }
  }
  // Tested before the colon split, so the colons of an IPv6 address are not read as a port.
  if (IsBareIPv6(s)) return s;

  qsizetype colon = s.indexOf(':');
  if (colon >= 0) {
    // Only the first colon splits; "h:21:x" gives port 0 because ToInt needs the whole rest to be
    // a number.
    port = ztText::ToInt(s.mid(colon + 1), 0);
    s = s.left(colon);
  }
  return s;
}

QByteArray SplitHostPathPort(const QByteArray& address, QByteArray& path, int& port) {
  QByteArray s = TrimBlanks(address);
  qsizetype scheme = address.indexOf("://");
  if (scheme >= 0) s = address.mid(scheme + 3);
  if (s.endsWith('/') || s.endsWith('\\')) s.chop(1);
  qsizetype slash = s.indexOf('/');
  // A "\" is looked for only when there is no "/" at all.
  if (slash < 0) slash = s.indexOf('\\');
  if (slash >= 0) {
    path = s.mid(slash + 1);
    s = s.left(slash);
  } else {
    path.clear();
  }
  return SplitHostPort(s, port);
}

ztSessionSettings ParseKeyValues(const QByteArray& text, char separator) {
  QByteArray s = TrimBlanks(text);
  // The added separator makes the loop flush the last item.
  if (!s.endsWith(separator)) s.append(separator);

  QList<QByteArray> lines;
  bool inValue = false, inQuotes = false;
  int quotes = 0;
  qsizetype itemStart = 0, eq = 0;
  for (qsizetype i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inValue) {
      // The separator is handled only in value state, so with ";" the text "x;B=1" gives the name
      // "x;B".
      if (c == '=') {
        eq = i;
        inValue = true;
        quotes = 0;
      }
    } else if (inQuotes) {
      if (c == '"') inQuotes = false;
    } else if (c == '"') {
      inQuotes = true;
      ++quotes;
    } else if (c == separator) {
      QByteArray name = s.mid(itemStart, eq - itemStart);
      if (!name.isEmpty()) {
        QByteArray value = s.mid(eq + 1, i - eq - 1);
        // The quotes are stripped only when a quote was opened and the value both begins and ends
        // with one.
        if (quotes > 0 && value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
          value = value.mid(1, value.size() - 2);
        lines.append(TrimBlanks(name) + '=' + value);
      }
      inValue = false;
      itemStart = i + 1;
    }
  }
  return ztSessionSettings(lines);
}

uint32_t HexToInt(const QByteArray& text) {
  qsizetype i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // "0x" is skipped only when a hex digit follows it, so "0xg" reads the 0 and gives 0.
  if (i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && IsHexDigit(text[i + 2]))
    i += 2;
  uint32_t v = 0;
  for (; i < n && IsHexDigit(text[i]); ++i) {
    char c = text[i];
    uint32_t d = c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
    v = (v << 4) | d;
  }
  // The negation wraps modulo 2^32, so "-1" gives 0xFFFFFFFF.
  return negative ? uint32_t(0u - v) : v;
}
