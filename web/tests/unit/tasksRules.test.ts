import { describe, expect, test } from "vitest";
import { parseTask, tmpTask, type Task } from "../../src/panel/tasks/model";
import { SEEN_MAX, byProject, changesLabel, collapsedFrom, dueChoice, effectiveFilter, emptyFilterLine, findMembers, isUnseen, mailMentions, markSeen, parseActivity, parseMembers, parseProjects, parseSources, projectFilterFrom, seenFrom, sinceFrom, visibilityValue } from "../../src/panel/tasks/rules";

const task = (over: Partial<Task>): Task => ({ ...tmpTask("x", 0), id: "t1", ...over });

describe("stored view state falls back on anything unexpected", () => {
  test.each([
    ["all", "all"],
    ["none", "none"],
    ["p7", { id: "p7" }],
    [42, { id: "42" }],
    ["", "all"],
    [null, "all"],
    [{ id: "p7" }, "all"],
    [["p7"], "all"],
  ])("project filter %j", (stored, want) => expect(projectFilterFrom(stored)).toEqual(want));

  test("collapsed groups keep known group names once", () => {
    expect(collapsedFrom(["Today", "Nope", 3, "Today", "Waiting"], ["Today", "Waiting"])).toEqual(["Today", "Waiting"]);
    expect(collapsedFrom("Today", ["Today"])).toEqual([]);
    expect(collapsedFrom({ Today: true }, ["Today"])).toEqual([]);
  });

  test("the seen map keeps finite times and at most the newest 500", () => {
    expect(seenFrom({ a: 1, b: "2", c: Number.NaN, d: null })).toEqual({ a: 1 });
    expect(seenFrom([1, 2])).toEqual({});
    expect(seenFrom("x")).toEqual({});
    const big = Object.fromEntries(Array.from({ length: 620 }, (_, i) => [`t${i}`, i]));
    const kept = seenFrom(big);
    expect(Object.keys(kept)).toHaveLength(SEEN_MAX);
    expect(kept.t619).toBe(619);
    expect(kept.t119).toBeUndefined();
    expect(kept.t120).toBe(120);
    expect([sinceFrom(5), sinceFrom("5"), sinceFrom(-1), sinceFrom(Number.POSITIVE_INFINITY)]).toEqual([5, null, null, null]);
  });

  test("marking a task seen adds it, drops the oldest past 500, and leaves an already newer entry alone", () => {
    const full = Object.fromEntries(Array.from({ length: SEEN_MAX }, (_, i) => [`t${i}`, 1000 + i]));
    const next = markSeen(full, "new", 5000);
    expect(Object.keys(next)).toHaveLength(SEEN_MAX);
    expect(next.new).toBe(5000);
    expect(next.t0).toBeUndefined();
    expect(markSeen(next, "new", 4000)).toBe(next);
  });

  test.each([
    // [updated_at, seen entry, since, unseen]
    [500, undefined, null, false],
    [500, undefined, 1000, false],
    [1500, undefined, 1000, true],
    [1500, 1500, 1000, false],
    [1600, 1500, 1000, true],
  ])("a task changed at %d, seen at %j, tracked since %j: unseen %j", (updated, at, since, want) => {
    expect(isUnseen(task({ updated_at: updated }), at === undefined ? {} : { t1: at }, since)).toBe(want);
  });

  test("an optimistic task never reads as unseen", () => expect(isUnseen(tmpTask("new", 9000), {}, 1)).toBe(false));
});

describe("projects", () => {
  const projects = parseProjects({ projects: [{ id: "p2", name: "Website" }, { id: 1, name: "Offsite" }, { id: "p2", name: "Again" }, { name: "No id" }, { id: "p3" }] });

  test("the list is read item by item, ids deduplicated, sorted by name", () => {
    expect(projects).toEqual([
      { id: "1", name: "Offsite" },
      { id: "p2", name: "Website" },
    ]);
    expect(parseProjects("nope")).toEqual([]);
  });

  test("filtering, a filter on a vanished project, and the empty sentences", () => {
    const list = [task({ id: "a", project_id: "p2" }), task({ id: "b", project_id: null })];
    expect(byProject(list, "all").map((t) => t.id)).toEqual(["a", "b"]);
    expect(byProject(list, "none").map((t) => t.id)).toEqual(["b"]);
    expect(byProject(list, { id: "p2" }).map((t) => t.id)).toEqual(["a"]);
    expect(effectiveFilter({ id: "gone" }, projects)).toBe("all");
    expect(effectiveFilter({ id: "gone" }, undefined)).toEqual({ id: "gone" });
    expect(emptyFilterLine("none", projects)).toBe("Every task here has a project.");
    expect(emptyFilterLine({ id: "1" }, projects)).toBe("No tasks in Offsite.");
    expect(emptyFilterLine("all", projects)).toBeNull();
  });
});

describe("due-date choices", () => {
  // 16 December 2026 is a Wednesday; the unit tests run in UTC.
  const wed = Date.UTC(2026, 11, 16, 15);
  test.each([
    ["today", wed, "2026-12-16"],
    ["tomorrow", wed, "2026-12-17"],
    ["next_monday", wed, "2026-12-21"],
    ["next_monday", Date.UTC(2026, 11, 20, 9), "2026-12-21"],
    ["next_monday", Date.UTC(2026, 11, 21, 9), "2026-12-28"],
    ["tomorrow", Date.UTC(2026, 11, 31, 9), "2027-01-01"],
    ["none", wed, null],
  ] as const)("%s from %d is %j", (choice, now, want) => expect(dueChoice(choice, now)).toBe(want));
});

describe("detail side lists", () => {
  test("team members, a failed-over answer and the person search", () => {
    const team = parseMembers({ members: [{ id: 3, name: "Dana Li", email: "dana@x.io" }, { id: "4", email: "sam@x.io" }, { id: 3, name: "Dup" }, { name: "No id" }], unavailable: false });
    expect(team.members).toEqual([
      { id: "3", name: "Dana Li", email: "dana@x.io" },
      { id: "4", name: "sam@x.io", email: "sam@x.io" },
    ]);
    expect(parseMembers({ unavailable: true })).toEqual({ members: [], unavailable: true });
    expect(findMembers(team.members, "dana", null).map((m) => m.id)).toEqual(["3"]);
    expect(findMembers(team.members, "x.io", "3").map((m) => m.id)).toEqual(["4"]);
  });

  test("sources keep only usable items and only web links", () => {
    const s = parseSources([{ id: "s1", provider: "email", kind: "thread", ref: "th9", title: "Re: budget" }, { id: "s2", kind: "file", name: "plan.pdf", url: "javascript:alert(1)" }, { id: "s3", kind: "file", name: "deck.key", url: "https://drive.example/d" }, { id: "s1", title: "dup" }, { title: "no id" }]);
    expect(s.map((x) => [x.id, x.title, x.url])).toEqual([
      ["s1", "Re: budget", null],
      ["s2", "plan.pdf", null],
      ["s3", "deck.key", "https://drive.example/d"],
    ]);
  });

  test("mentions search gives only mail threads to link", () => {
    const found = mailMentions({ results: [{ type: "person", id: "u1", title: "Dana" }, { type: "email", id: "m1", thread_id: "th1", title: "Budget" }, { kind: "mail", id: "th2", subject: "Venue" }, { type: "email", thread_id: "th1", title: "dup" }] });
    expect(found.map((m) => [m.ref, m.title])).toEqual([
      ["th1", "Budget"],
      ["th2", "Venue"],
    ]);
  });

  test("activity is newest first, with empty entries skipped and comments told apart", () => {
    const a = parseActivity({ activity: [{ id: 1, type: "status_changed", content: "Status: Done", created_at: "2026-12-16T10:00:00Z" }, { id: 2, content: "Looks good", created_at: "2026-12-16T11:00:00Z", actor: { name: "Dana" } }, { id: 3, content: "" }] });
    expect(a.map((x) => [x.id, x.type, x.who])).toEqual([
      ["2", "comment", "Dana"],
      ["1", "status_changed", ""],
    ]);
    expect(parseActivity(null)).toEqual([]);
    expect([changesLabel(1), changesLabel(3), changesLabel(0)]).toEqual(["1 change", "3 changes", "0 changes"]);
  });

  test("visibility values and the task's flag", () => {
    expect([visibilityValue(null), visibilityValue("team"), visibilityValue("Everyone"), visibilityValue("Only me"), visibilityValue("custom")]).toEqual(["private", "team", "org", "private", "custom"]);
    expect(parseTask({ id: "t", title: "x", flagged: true })?.flagged).toBe(true);
    expect(parseTask({ id: "t", title: "x", flagged: "yes" })?.flagged).toBe(false);
  });
});
