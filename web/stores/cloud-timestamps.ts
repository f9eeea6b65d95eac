// Compared as whole nanoseconds: the backend keeps microseconds, which
// floating-point milliseconds cannot tell apart. Parsed by hand because the
// engines disagree on fractions beyond milliseconds and on offsets.

const ISO_DATE_TIME = /^([+-]\d{6}|\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?)?$/;
const FRACTION_AT_END = /\.(\d+)(?:[Zz]|[+-]\d{2}:\d{2})$/;
const NANOS_PER_MILLI = 1000000n;

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

function parseMillis(text: string): number | null {
  const match = ISO_DATE_TIME.exec(text);
  if (match === null) return null;
  const [, y, mo, d, h, mi, s, fraction, zone] = match;
  const year = Number(y);
  const month = Number(mo);
  const day = Number(d);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (h === undefined) return dateUtc(year, month, day, 0, 0, 0, 0);
  const hour = Number(h);
  const minute = Number(mi);
  const second = s === undefined ? 0 : Number(s);
  if (hour > 23 || minute > 59 || second > 59) return null;
  const millis = fraction === undefined ? 0 : Number(fraction.slice(0, 3).padEnd(3, "0"));
  if (zone === undefined) {
    // A date-time without a zone is local time, as the engines read it.
    const local = new Date(year, month - 1, day, hour, minute, second, millis);
    local.setFullYear(year);
    return Number.isFinite(local.getTime()) ? local.getTime() : null;
  }
  let offsetMinutes = 0;
  if (zone !== "Z" && zone !== "z") {
    const digits = zone.slice(1).replace(":", "");
    const offsetHours = Number(digits.slice(0, 2));
    const offsetMins = digits.length > 2 ? Number(digits.slice(2, 4)) : 0;
    if (offsetHours > 23 || offsetMins > 59) return null;
    offsetMinutes = (zone.startsWith("-") ? -1 : 1) * (offsetHours * 60 + offsetMins);
  }
  const utc = dateUtc(year, month, day, hour, minute, second, millis);
  return utc === null ? null : utc - offsetMinutes * 60000;
}

function dateUtc(year: number, month: number, day: number, h: number, mi: number, s: number, ms: number): number | null {
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(h, mi, s, ms);
  const time = date.getTime();
  return Number.isFinite(time) ? time : null;
}

export function parseCloudTimestamp(value: unknown): bigint | null {
  if (typeof value !== "string" || value === "") return null;
  const millis = parseMillis(value);
  if (millis === null) return null;
  const fraction = FRACTION_AT_END.exec(value)?.[1];
  const subMillis = fraction === undefined ? 0n : BigInt(fraction.slice(3, 9).padEnd(6, "0"));
  return BigInt(millis) * NANOS_PER_MILLI + subMillis;
}

export function millisToCloudTimestamp(value: unknown): bigint | null {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return BigInt(Math.trunc(value)) * NANOS_PER_MILLI;
}

export function maxCloudTimestamp(current: bigint | null | undefined, candidate: bigint | null): bigint | null {
  if (candidate === null) return current ?? null;
  if (current === null || current === undefined || candidate > current) return candidate;
  return current;
}
