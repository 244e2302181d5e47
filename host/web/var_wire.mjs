// The page's end of the module's var bytes (platform/ppweb/var_wire.h has
// the format). Values go as a page's script engine hands them to a
// plug-in: a whole number in the int32 range is an int32, any other number
// a double; what has no var (functions, symbols) goes as undefined.

import { formatDouble, toVarJson } from './var_json.mjs';

const UNDEFINED = 0, NULL = 1, FALSE = 2, TRUE = 3, INT32 = 4, DOUBLE = 5, STRING = 6,
  ARRAY = 7, DICTIONARY = 8, RESOURCE = 9;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

class Writer {
  constructor() {
    this.bytes = new Uint8Array(256);
    this.view = new DataView(this.bytes.buffer);
    this.length = 0;
  }

  room(count) {
    if (this.length + count <= this.bytes.length) return;
    const bytes = new Uint8Array(Math.max(this.bytes.length * 2, this.length + count));
    bytes.set(this.bytes.subarray(0, this.length));
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer);
  }

  tag(tag) {
    this.room(1);
    this.bytes[this.length++] = tag;
  }

  u32(value) {
    this.room(4);
    this.view.setUint32(this.length, value, true);
    this.length += 4;
  }

  string(text) {
    const utf8 = encoder.encode(text);
    this.u32(utf8.length);
    this.room(utf8.length);
    this.bytes.set(utf8, this.length);
    this.length += utf8.length;
  }

  value(value) {
    if (value === null) return this.tag(NULL);
    switch (typeof value) {
      case 'boolean':
        return this.tag(value ? TRUE : FALSE);
      case 'number':
        if (Number.isInteger(value) && value >= -0x80000000 && value <= 0x7fffffff &&
            !Object.is(value, -0)) {
          this.tag(INT32);
          this.room(4);
          this.view.setInt32(this.length, value, true);
          this.length += 4;
          return;
        }
        this.tag(DOUBLE);
        this.room(8);
        this.view.setFloat64(this.length, value, true);
        this.length += 8;
        return;
      case 'string':
        this.tag(STRING);
        return this.string(value);
      case 'object':
        if (Array.isArray(value)) {
          this.tag(ARRAY);
          this.u32(value.length);
          for (const element of value) this.value(element);
          return;
        }
        {
          const keys = Object.keys(value);
          this.tag(DICTIONARY);
          this.u32(keys.length);
          for (const key of keys) {
            this.string(key);
            this.value(value[key]);
          }
        }
        return;
      default:
        return this.tag(UNDEFINED);
    }
  }
}

export function encodeVar(value) {
  const writer = new Writer();
  writer.value(value);
  return writer.bytes.subarray(0, writer.length);
}

// Reads one value of |bytes| (a Uint8Array that no one else changes)
// through |make|, which builds each kind: undefined(), null(), bool(b),
// int32(n), double(n), string(s), array([values]),
// dictionary([[key, value]]) and resource(id).
function readVar(bytes, make) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  const u32 = () => {
    const value = view.getUint32(at, true);
    at += 4;
    return value;
  };
  const string = () => {
    const length = u32();
    const text = decoder.decode(bytes.subarray(at, at + length));
    at += length;
    return text;
  };
  const value = () => {
    const tag = bytes[at++];
    switch (tag) {
      case UNDEFINED: return make.undefined();
      case NULL: return make.null();
      case FALSE: return make.bool(false);
      case TRUE: return make.bool(true);
      case INT32: {
        const number = view.getInt32(at, true);
        at += 4;
        return make.int32(number);
      }
      case DOUBLE: {
        const number = view.getFloat64(at, true);
        at += 8;
        return make.double(number);
      }
      case STRING: return make.string(string());
      case ARRAY: {
        const count = u32();
        const array = [];
        for (let i = 0; i < count; ++i) array.push(value());
        return make.array(array);
      }
      case DICTIONARY: {
        const count = u32();
        const entries = [];
        for (let i = 0; i < count; ++i) {
          const key = string();
          entries.push([key, value()]);
        }
        return make.dictionary(entries);
      }
      case RESOURCE: {
        const id = view.getInt32(at, true);
        at += 4;
        return make.resource(id);
      }
      default:
        throw new Error(`bad var tag ${tag}`);
    }
  };
  return value();
}

const AS_VALUE = {
  undefined: () => undefined,
  null: () => null,
  bool: (value) => value,
  int32: (value) => value,
  double: (value) => value,
  string: (value) => value,
  array: (values) => values,
  dictionary: (entries) => {
    const dictionary = {};
    // Also a key such as "__proto__" is the dictionary's own.
    for (const [key, value] of entries) {
      Object.defineProperty(dictionary, key, {
        value, enumerable: true, writable: true, configurable: true,
      });
    }
    return dictionary;
  },
  resource: (id) => ({'$resource': id}),
};

const AS_JSON = {
  undefined: () => 'null',
  null: () => 'null',
  bool: (value) => (value ? 'true' : 'false'),
  int32: (value) => String(value),
  double: formatDouble,
  string: (value) => toVarJson(value),
  array: (values) => '[' + values.join(',') + ']',
  dictionary: (entries) => '{' + entries.map(([key, value]) => toVarJson(key) + ':' + value).join(',') + '}',
  resource: (id) => `{"$resource":${id}}`,
};

// The value the page gets. A resource becomes {"$resource": id}.
export function decodeVar(bytes) {
  return readVar(bytes, AS_VALUE);
}

// One line of JSON as plugin-host prints the var (host/var_json.cc): an
// int32 and a double that hold the same number print differently.
export function varBytesToJson(bytes) {
  return readVar(bytes, AS_JSON);
}
