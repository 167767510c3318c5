'use strict';
// The value checks of the binding's edge.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, open } = require('./host');

const { Database } = native;

test('the 32-bit integer check refuses -0, 2^31, 1.5, NaN and BigInt, and takes -2^31 and 0', () => {
    const db = open();
    const message = { name: 'TypeError', message: 'Expected sixth argument to be a 32-bit signed integer' };
    const make = (timeout) => new Database(':memory:', ':memory:', true, false, false, timeout, null, null, null, null);
    for (const bad of [-0, 2147483648, 1.5, NaN, 1n, '1', Infinity]) {
        assert.throws(() => make(bad), message, String(bad));
    }
    for (const good of [-2147483648, 0, 2147483647]) {
        make(good).close();
    }
    db.close();
});
