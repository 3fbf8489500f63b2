// The shape of a command's arguments as they cross to the native side (JSON): the kinds of the values under
// each key, nested. Two invocations of a command with the same shape read the same way, so one of them stands
// for all; integers and fractions are told apart because the native integer reader refuses a fraction.
export function argShape(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) {
    const kinds = [...new Set(value.map((v) => JSON.stringify(argShape(v === undefined ? null : v))))].sort();
    return { array: kinds.map((k) => JSON.parse(k)) };
  }
  switch (typeof value) {
    case "string":
      return "string";
    case "boolean":
      return "boolean";
    case "number":
      return Number.isInteger(value) ? "integer" : Number.isFinite(value) ? "fraction" : "null";
    case "object": {
      const out = {};
      for (const key of Object.keys(value).sort()) if (value[key] !== undefined && typeof value[key] !== "function") out[key] = argShape(value[key]);
      return { object: out };
    }
    default:
      return "null"; // undefined and the like are dropped or written as null by JSON
  }
}
