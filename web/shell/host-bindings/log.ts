import stripAnsi from "strip-ansi";
import { invoke, listen, type UnlistenFn } from "./channel";
import { args, cmd, events, LOG_LEVEL, type LogLevel } from "./wire";

function send(level: LogLevel, message: string): Promise<void> {
  return invoke<void>(cmd.log, args.log(level, message));
}

export const trace = (message: string) => send(LOG_LEVEL.trace, message);
export const debug = (message: string) => send(LOG_LEVEL.debug, message);
export const info = (message: string) => send(LOG_LEVEL.info, message);
export const warn = (message: string) => send(LOG_LEVEL.warn, message);
export const error = (message: string) => send(LOG_LEVEL.error, message);

interface LogRecord {
  level: number;
  message: string;
}

function isLogRecord(value: unknown): value is LogRecord {
  if (value === null || typeof value !== "object") return false;
  const record = value as Record<string, unknown>;
  return typeof record.level === "number" && typeof record.message === "string";
}

/** Writes a host log record to the page console at its level. */
function writeRecordToConsole(record: LogRecord, target: Console = console): void {
  const text = stripAnsi(record.message);
  switch (record.level) {
    case LOG_LEVEL.trace:
      target.log(text);
      break;
    case LOG_LEVEL.debug:
      target.debug(text);
      break;
    case LOG_LEVEL.info:
      target.info(text);
      break;
    case LOG_LEVEL.warn:
      target.warn(text);
      break;
    case LOG_LEVEL.error:
      target.error(text);
      break;
    default:
      target.log(text);
  }
}

/** Copies every host log record to the page console. */
export function attachConsole(): Promise<UnlistenFn> {
  return listen<unknown>(events.log, (payload) => {
    if (isLogRecord(payload)) writeRecordToConsole(payload);
  });
}
