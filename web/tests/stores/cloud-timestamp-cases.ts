// Cloud timestamps and their exact nanoseconds since the epoch (as text, so
// the table also travels into the real web view). Shared by the unit tests and
// the end-to-end run in WebKit.
interface CloudTimestampCase {
  input: unknown;
  nanos: string | null;
}

// 2024-05-01T10:00:00Z
const BASE = "1714557600000";

export const CLOUD_TIMESTAMP_CASES: readonly CloudTimestampCase[] = [
  { input: "2024-05-01T10:00:00Z", nanos: `${BASE}000000` },
  { input: "2024-05-01T10:00:00.1Z", nanos: `${BASE.slice(0, -3)}100000000` },
  { input: "2024-05-01T10:00:00.100Z", nanos: `${BASE.slice(0, -3)}100000000` },
  { input: "2024-05-01T10:00:00.1000001Z", nanos: `${BASE.slice(0, -3)}100000100` },
  { input: "2024-05-01T10:00:00.123456789Z", nanos: `${BASE.slice(0, -3)}123456789` },
  { input: "2024-05-01T10:00:00.1234567891z", nanos: `${BASE.slice(0, -3)}123456789` },
  { input: "2024-05-01T12:00:00+02:00", nanos: `${BASE}000000` },
  { input: "2024-05-01T06:30:00.000001-03:30", nanos: `${BASE}001000` },
  { input: "2024-05-01T10:00:00.123456+00:00", nanos: `${BASE.slice(0, -3)}123456000` },
  { input: "2024-02-29T00:00:00Z", nanos: "1709164800000000000" },
  { input: "", nanos: null },
  { input: "not a date", nanos: null },
  { input: "2024-13-01T00:00:00Z", nanos: null },
  { input: "2023-02-29T00:00:00Z", nanos: null },
  { input: "2024-05-01T25:00:00Z", nanos: null },
  { input: 1714557600000, nanos: null },
  { input: null, nanos: null },
];
