// Page values as plugin-host prints them (host/var_json.cc): one line of
// JSON, dictionaries in their order, doubles in the shortest form that
// reads back the same as C's printf prints it, undefined as null.

function escapeString(text, asciiOnly) {
  let out = '"';
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    switch (c) {
      case 0x22: out += '\\"'; break;
      case 0x5c: out += '\\\\'; break;
      case 0x0a: out += '\\n'; break;
      case 0x0d: out += '\\r'; break;
      case 0x09: out += '\\t'; break;
      case 0x08: out += '\\b'; break;
      case 0x0c: out += '\\f'; break;
      default:
        if (c < 0x20 || (asciiOnly && c > 0x7e)) {
          out += '\\u' + c.toString(16).padStart(4, '0');
        } else {
          out += text[i];
        }
    }
  }
  return out + '"';
}

// printf("%.*g", precision, value).
function formatG(value, precision) {
  const [mantissa, exponentText] = value.toExponential(precision - 1).split('e');
  const exponent = Number(exponentText);
  const trim = (digits) => (digits.includes('.') ? digits.replace(/\.?0+$/, '') : digits);
  if (exponent < -4 || exponent >= precision) {
    const sign = exponent < 0 ? '-' : '+';
    return `${trim(mantissa)}e${sign}${String(Math.abs(exponent)).padStart(2, '0')}`;
  }
  return trim(value.toFixed(Math.max(0, precision - 1 - exponent)));
}

export function formatDouble(value) {
  if (!Number.isFinite(value)) return 'null';
  if (Object.is(value, -0)) return '-0';
  for (let precision = 1; precision < 17; ++precision) {
    const text = formatG(value, precision);
    if (Number(text) === value) return text;
  }
  return formatG(value, 17);
}

function isInt32(value) {
  return Number.isInteger(value) && value >= -0x80000000 && value <= 0x7fffffff &&
      !Object.is(value, -0);
}

export function toVarJson(value) {
  if (value === null || value === undefined) return 'null';
  switch (typeof value) {
    case 'boolean': return value ? 'true' : 'false';
    case 'number': return isInt32(value) ? String(value) : formatDouble(value);
    case 'string': return escapeString(value, false);
    case 'object':
      if (Array.isArray(value)) return '[' + value.map(toVarJson).join(',') + ']';
      return '{' + Object.keys(value).map(
          (key) => escapeString(key, false) + ':' + toVarJson(value[key])).join(',') + '}';
    default: return 'null';
  }
}

// A script's JSON value as the script reader writes it back in a message:
// members sorted, non-ASCII escaped, reals with 17 digits.
export function toScriptJson(value) {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'boolean': return value ? 'true' : 'false';
    case 'number': {
      if (Number.isInteger(value) && Math.abs(value) < 2 ** 63) return String(value);
      if (!Number.isFinite(value)) return 'null';
      const text = formatG(value, 17);
      return /[.e]/.test(text) ? text : text + '.0';
    }
    case 'string': return escapeString(value, true);
    default:
      if (Array.isArray(value)) return '[' + value.map(toScriptJson).join(',') + ']';
      return '{' + Object.keys(value).sort().map(
          (key) => escapeString(key, true) + ':' + toScriptJson(value[key])).join(',') + '}';
  }
}

// True when |value| contains |pattern|: every member of an object pattern
// is present and matches; other patterns are equal (numbers by value).
export function matches(value, pattern) {
  if (pattern === null) return value === null;
  if (Array.isArray(pattern)) {
    return Array.isArray(value) && value.length === pattern.length &&
        pattern.every((element, i) => matches(value[i], element));
  }
  if (typeof pattern === 'object') {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
    return Object.keys(pattern).every(
        (key) => Object.prototype.hasOwnProperty.call(value, key) && matches(value[key], pattern[key]));
  }
  return typeof value === typeof pattern && value === pattern;
}
