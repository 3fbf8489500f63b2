// Failures nobody is shown still reach the program's log, in the words the pages log them with. The
// handlers go where a promise's failure would otherwise be dropped.
import { errorMessage, log } from "./ipc";

// Logs `what failed: …`.
export function report(what: string): (err: unknown) => void {
  return (err) => log(`${what} failed: ${errorMessage(err)}`);
}

// For a value that may be missing: logs the failure as `report` does and answers `fallback` in its place.
export function reportAs<T>(what: string, fallback: T): (err: unknown) => T {
  const logIt = report(what);
  return (err) => {
    logIt(err);
    return fallback;
  };
}

// For a failure the page answers with a state of its own (an empty list, a switch put back): logs it as
// `report` does, then runs `then`.
export function reportThen(what: string, then: () => void): (err: unknown) => void {
  const logIt = report(what);
  return (err) => {
    logIt(err);
    then();
  };
}
