import { describe, expect, test } from "vitest";
import { ageLabel, formatDuration, formatSize, meetingTitle, parseTime, platformName, recordingElapsedMs, startLabel, whenLabel } from "../../src/lib/naming";

const nb = (s: string) => s.replace(/\u202f/g, " ");
const NOW = Date.UTC(2024, 2, 6, 12, 0, 0); // a Wednesday

describe("durations", () => {
  test.each([
    ["90 minutes", 90 * 60000, "1 h 30 min"],
    ["48 hours", 48 * 3600000, "2 d"],
    ["25 hours", 25 * 3600000, "25 h"],
    ["59 seconds", 59000, "1 min"],
    ["an hour", 3600000, "1 h"],
    ["nothing", 0, ""],
    ["negative", -5, ""],
  ])("%s", (_, ms, want) => expect(formatDuration(ms)).toBe(want));
});

describe("sizes", () => {
  test.each([
    [0, ""],
    [512, "512 B"],
    [1536, "2 KB"],
    [5 * 1024 * 1024, "5 MB"],
    [1610612736, "1.5 GB"],
  ])("%d bytes", (n, want) => expect(formatSize(n)).toBe(want));
});

describe("start labels", () => {
  test.each([
    ["30 s ago", NOW - 30000, "now"],
    ["90 s ago", NOW - 90000, "started 2 min ago"],
    ["61 min ahead", NOW + 61 * 60000, "in 1 h 1 min"],
    ["2 h ahead", NOW + 120 * 60000, "in 2 h"],
    ["5 min ahead", NOW + 5 * 60000, "in 5 min"],
    ["no start", 0, ""],
  ])("%s", (_, start, want) => expect(startLabel(start, NOW)).toBe(want));
  test("a start that is not a number gives nothing", () => expect(startLabel("soon", NOW)).toBe(""));
});

describe("parsing times", () => {
  test.each([
    ["milliseconds", 1234, 1234],
    ["not finite", Number.NaN, 0],
    ["zulu", "2024-03-01T09:00:00Z", Date.UTC(2024, 2, 1, 9)],
    ["offset", "2024-03-01T10:00:00+01:00", Date.UTC(2024, 2, 1, 9)],
    ["no zone is UTC", "2024-03-01T09:00:00", Date.UTC(2024, 2, 1, 9)],
    ["garbage", "tomorrow-ish", 0],
    ["object", { at: 1 }, 0],
  ])("%s", (_, v, want) => expect(parseTime(v)).toBe(want));
});

describe("when and age labels", () => {
  test("same day is the time, earlier this week the weekday, older the date", () => {
    expect(nb(whenLabel(NOW - 3600000, NOW, "en-US"))).toBe("11:00 AM");
    expect(nb(whenLabel(NOW - 2 * 86400000, NOW, "en-US"))).toBe("Mon 12:00 PM");
    expect(whenLabel(NOW - 20 * 86400000, NOW, "en-US")).toBe("Feb 15");
    expect(whenLabel(Date.UTC(2023, 5, 1), NOW, "en-US")).toBe("Jun 1, 2023");
  });
  test.each([
    ["30 s", NOW - 30000, "now"],
    ["5 min", NOW - 5 * 60000, "5m"],
    ["3 h", NOW - 3 * 3600000, "3h"],
    ["2 days", NOW - 2 * 86400000, "Mon"],
    ["10 days", NOW - 10 * 86400000, "Feb 25"],
  ])("age %s", (_, ms, want) => expect(ageLabel(ms, NOW, "en-US")).toBe(want));
});

describe("platform names", () => {
  test.each([
    ["zoom_us", "Zoom"],
    ["google-meet", "Google Meet"],
    ["vory", null],
    ["Unknown", null],
    ["", null],
    ["microsoft_teams", "Microsoft Teams"],
    ["webex", "Webex"],
    ["slack", "Slack huddle"],
    ["whereby", "Whereby"],
  ])("%s", (p, want) => expect(platformName(p)).toBe(want));
});

describe("meeting titles", () => {
  const at905 = Date.UTC(2024, 2, 6, 9, 5);
  test.each([
    ["a real title", "Design review", "zoom", at905, "Design review"],
    ["platform placeholder", "Zoom meeting", "zoom", at905, "Zoom, 9:05 AM"],
    ["untitled without platform", "Untitled", null, at905, "Meeting at 9:05 AM"],
    ["no time", "(no title)", "google-meet", 0, "Google Meet"],
    ["nothing at all", "  ", null, 0, "Meeting"],
  ])("%s", (_, title, platform, start, want) => expect(nb(meetingTitle(title, platform, start, "Meeting", "en-US"))).toBe(want));
});

test("elapsed recording time adds the running stretch, never less than the folded time", () => {
  expect(recordingElapsedMs({ elapsed_ms: 60000, running_since_ms: NOW - 5000 }, NOW)).toBe(65000);
  expect(recordingElapsedMs({ elapsed_ms: 60000, running_since_ms: null }, NOW)).toBe(60000);
  expect(recordingElapsedMs({ elapsed_ms: 1000, running_since_ms: NOW + 5000 }, NOW)).toBe(1000);
});
