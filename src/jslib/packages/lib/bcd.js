'use strict';
// Packed binary-coded decimal: two decimal digits per byte, most significant byte first.
// Uses the global Buffer class of the VM at call time.

function digitsOf(number) {
  var n = Number(number) >>> 0;
  var digits = [];
  do {
    digits.push(n % 10);
    n = Math.floor(n / 10);
  } while (n > 0);
  return digits; // least significant first
}

// encode(number[, length | buffer]): the number as packed BCD, zero-filled on the left to
// `length` bytes (default: as many as the digits need) or written into the given Buffer.
function encode(number, target) {
  var digits = digitsOf(number);
  var out;
  if (target !== null && typeof target === 'object' && typeof target.length === 'number') {
    out = target;
  } else {
    var length = target === undefined || target === null ? Math.ceil(digits.length / 2) : Number(target);
    if (!(length >= 0)) length = 0;
    out = Buffer.alloc(Math.floor(length));
  }
  for (var i = 0; i < out.length; i++) {
    var lo = digits[2 * i] || 0;
    var hi = digits[2 * i + 1] || 0;
    out[out.length - 1 - i] = (hi << 4) | lo;
  }
  return out;
}

// decode(buffer): the number the packed BCD bytes hold; "wrong buffer" when a nibble is not a
// decimal digit.
function decode(buffer) {
  if (buffer === null || buffer === undefined || typeof buffer.length !== 'number') {
    throw new Error('wrong buffer');
  }
  var n = 0;
  for (var i = 0; i < buffer.length; i++) {
    var hi = (buffer[i] >> 4) & 0x0f;
    var lo = buffer[i] & 0x0f;
    if (hi > 9 || lo > 9) throw new Error('wrong buffer');
    n = n * 100 + hi * 10 + lo;
  }
  return n;
}

module.exports = { encode: encode, decode: decode };
