// Stands in for node built-ins that have no place in a script VM (stream, crypto).
module.exports = {};
