/*
 * Holds the JavaScript that gives a PAC script its standard helper functions. The engine must
 * register dnsResolve before evaluating this text, because the closure captures that function
 * once; a script that later replaces the global dnsResolve does not alter isResolvable or isInNet.
 * The date and time functions share one path: readArguments strips a trailing "GMT", the values
 * are checked, and the current moment is compared with both ends included. Arguments out of range
 * or in the wrong order give false. The returned view points at a string literal, so it stays
 * valid for the whole run.
 */
#include "proxydetect/pac_engine.h"

namespace proxydetect {

// The standard PAC functions in JavaScript, run in every fresh engine before
// the script. dnsResolve and myIpAddress are the engine's own (the system's
// resolver, IPv4 only); everything else is here. Helpers stay inside the
// closure, so a script's own globals cannot clash with them or change them.
// shExpMatch matches by hand, not by a regular expression: a hostile
// pattern cannot make it backtrack for long.
std::string_view pacFunctionsScript() {
  // The script must not contain the raw string's closing delimiter. dateKey uses 32 per month,
  // more than any day number, so keys sort by year, month, day; unused fields stay 0. DEC to FEB
  // gives 352 to 32, which wraps: January (0) matches, June (160) does not. timeRange(22, 6) spans
  // 79200 to 25199 seconds, so 06:59:59 still matches. In shExpMatch a mismatch returns to the
  // latest "*" and lets it take one more character; earlier stars are not retried, which bounds
  // the work by text length times pattern length. ipv4Number reads "010" as decimal 10.
  return R"js(
(function (global) {
  var days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  var resolve = global.dnsResolve;

  // A dotted quad as an unsigned 32-bit number; null for anything else.
  function ipv4Number(text) {
    var parts = String(text).split('.');
    if (parts.length !== 4) return null;
    var number = 0;
    for (var i = 0; i < 4; i++) {
      if (!/^[0-9]{1,3}$/.test(parts[i]) || +parts[i] > 255) return null;
      number = number * 256 + +parts[i];
    }
    return number;
  }

  // Inclusive ranges; one whose start lies after its end wraps around (FRI
  // to MON, 22 h to 6 h, DEC to FEB).
  function within(value, first, last) {
    return first <= last ? first <= value && value <= last : value >= first || value <= last;
  }

  // The arguments without a trailing "GMT", and whether it was there.
  function readArguments(list) {
    var values = Array.prototype.slice.call(list);
    var utc = values.length > 1 && String(values[values.length - 1]).toUpperCase() === 'GMT';
    if (utc) values.pop();
    return { values: values, utc: utc };
  }

  function isWholeNumber(value, low, high) {
    return typeof value === 'number' && Math.floor(value) === value && value >= low && value <= high;
  }

  // A dateRange argument: day of the month (1-31), month name, or year.
  function dateField(value) {
    if (typeof value === 'string') {
      var month = months.indexOf(value.toUpperCase());
      return month < 0 ? null : { kind: 'month', value: month };
    }
    if (isWholeNumber(value, 1, 31)) return { kind: 'day', value: value };
    if (isWholeNumber(value, 1000, 9999)) return { kind: 'year', value: value };
    return null;
  }

  var fieldOrder = { day: 0, month: 1, year: 2 };

  // One end of a date range: its fields in the order day, month, year, each
  // at most once; null when the arguments are no such end.
  function dateEnd(values) {
    var end = { kinds: '', day: 0, month: 0, year: 0 };
    var previous = -1;
    for (var i = 0; i < values.length; i++) {
      var field = dateField(values[i]);
      if (field === null || fieldOrder[field.kind] <= previous) return null;
      previous = fieldOrder[field.kind];
      end.kinds += field.kind + ' ';
      end[field.kind] = field.value;
    }
    return end;
  }

  function dateKey(end) {
    return (end.year * 12 + end.month) * 32 + end.day;
  }

  global.isPlainHostName = function (host) {
    return String(host).indexOf('.') < 0;
  };

  global.dnsDomainIs = function (host, domain) {
    host = String(host);
    domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
  };

  global.localHostOrDomainIs = function (host, hostdom) {
    host = String(host);
    hostdom = String(hostdom);
    return host === hostdom || (host.indexOf('.') < 0 && hostdom.substring(0, host.length + 1) === host + '.');
  };

  global.isResolvable = function (host) {
    return resolve(host) !== null;
  };

  global.isInNet = function (host, pattern, mask) {
    var address = ipv4Number(host);
    if (address === null) {
      var resolved = resolve(host);
      if (resolved === null) return false;
      address = ipv4Number(resolved);
    }
    var network = ipv4Number(pattern);
    var bits = ipv4Number(mask);
    if (address === null || network === null || bits === null) return false;
    return ((address & bits) >>> 0) === ((network & bits) >>> 0);
  };

  global.dnsDomainLevels = function (host) {
    return String(host).split('.').length - 1;
  };

  // "*" stands for any text, "?" for one character; all else is itself.
  global.shExpMatch = function (text, pattern) {
    text = String(text);
    pattern = String(pattern);
    var t = 0, p = 0, star = -1, resume = 0;
    while (t < text.length) {
      var c = p < pattern.length ? pattern.charAt(p) : '';
      if (c === '*') {
        star = p++;
        resume = t;
      } else if (c !== '' && (c === '?' || c === text.charAt(t))) {
        t++;
        p++;
      } else if (star >= 0) {
        p = star + 1;
        t = ++resume;
      } else {
        return false;
      }
    }
    while (pattern.charAt(p) === '*') p++;
    return p === pattern.length;
  };

  global.weekdayRange = function () {
    var args = readArguments(arguments);
    if (args.values.length < 1 || args.values.length > 2) return false;
    var first = days.indexOf(String(args.values[0]).toUpperCase());
    var last = args.values.length === 2 ? days.indexOf(String(args.values[1]).toUpperCase()) : first;
    if (first < 0 || last < 0) return false;
    var now = new Date();
    return within(args.utc ? now.getUTCDay() : now.getDay(), first, last);
  };

  // dateRange(day | month | year), each alone or as a pair of ends, or ends
  // of day and month, month and year, or day, month and year.
  global.dateRange = function () {
    var args = readArguments(arguments);
    var count = args.values.length;
    if (count !== 1 && count !== 2 && count !== 4 && count !== 6) return false;
    var half = count === 1 ? 1 : count / 2;
    var first = dateEnd(args.values.slice(0, half));
    var last = count === 1 ? first : dateEnd(args.values.slice(half));
    if (first === null || last === null || first.kinds !== last.kinds) return false;
    var date = new Date();
    var now = { day: 0, month: 0, year: 0 };
    if (first.kinds.indexOf('day') >= 0) now.day = args.utc ? date.getUTCDate() : date.getDate();
    if (first.kinds.indexOf('month') >= 0) now.month = args.utc ? date.getUTCMonth() : date.getMonth();
    if (first.kinds.indexOf('year') >= 0) now.year = args.utc ? date.getUTCFullYear() : date.getFullYear();
    // A range with years is a stretch of time; without, it repeats and may wrap.
    if (first.kinds.indexOf('year') >= 0) return dateKey(first) <= dateKey(now) && dateKey(now) <= dateKey(last);
    return within(dateKey(now), dateKey(first), dateKey(last));
  };

  // timeRange(hour), or from the start of one hour, minute or second to the
  // end of another: (h1, h2), (h1, m1, h2, m2), (h1, m1, s1, h2, m2, s2).
  global.timeRange = function () {
    var args = readArguments(arguments);
    var v = args.values;
    // Which arguments are hours (0-23); the others are minutes or seconds.
    var hours = v.length === 4 ? [0, 2] : v.length === 6 ? [0, 3] : [0, 1];
    for (var i = 0; i < v.length; i++) {
      if (!isWholeNumber(v[i], 0, hours.indexOf(i) >= 0 ? 23 : 59)) return false;
    }
    var date = new Date();
    var hour = args.utc ? date.getUTCHours() : date.getHours();
    var now = hour * 3600 + (args.utc ? date.getUTCMinutes() : date.getMinutes()) * 60 +
              (args.utc ? date.getUTCSeconds() : date.getSeconds());
    switch (v.length) {
      case 1: return hour === v[0];
      case 2: return within(now, v[0] * 3600, v[1] * 3600 + 3599);
      case 4: return within(now, v[0] * 3600 + v[1] * 60, v[2] * 3600 + v[3] * 60 + 59);
      case 6: return within(now, v[0] * 3600 + v[1] * 60 + v[2], v[3] * 3600 + v[4] * 60 + v[5]);
      default: return false;
    }
  };

  // Browsers give scripts alert() for their debugging; here it says nothing.
  global.alert = function () {};
})(this);
)js";
}

}  // namespace proxydetect
