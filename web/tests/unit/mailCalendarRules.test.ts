import { describe, expect, test } from "vitest";
import { conflictText, conflicts, editable, eventTimeLines, extendRange, mergeUpcoming, normaliseEvent, rangeEnd, recordedMeeting, weekStart, withScheme, countsByDay, gridHours, gridPlace, weekOf, composeDescription, splitDescription, suggestedGuests, videoChoices, type CalEvent } from "../../src/panel/calendar/rules";
import { CATEGORIES, clampDraft, cleanSubject, parseContacts, suggestContacts, threadContacts, dateGroup, isMeetingMail, readReplyStream, recipientsOf, relevance, rewriteInstruction, splitTextBody, suggestedReplies, taskIdOf, threadPeople, tier, toLine, visibleThreads, type Thread } from "../../src/panel/mail/rules";
import { withoutHandlers } from "../../src/panel/mail/body";

const MIN = 60_000;
const T0 = Date.parse("2026-03-04T10:00:00Z"); // a Wednesday

describe("mail classification", () => {
  test.each<[Partial<Thread>, string, string]>([
    [{ urgency_label: "CRITICAL", business_function: "finance" }, "business_critical", "critical"],
    [{ urgency_label: "CRITICAL", business_function: "marketing" }, "operational", "business"],
    [{ priority: "HIGH", business_function: "operations" }, "operational", "business"],
    [{ priority: "HIGH", business_function: "sales" }, "business_critical", "critical"],
    [{ urgency_label: "FOLLOW_UP" }, "operational", "business"],
    [{ contact_rank: 51 }, "relationship_memory", "business"],
    [{ business_function: "newsletter" }, "spam_or_noise", "noise"],
    [{}, "informational", "admin"],
    [{ relevance_class: "personal_or_unrelated", urgency_label: "CRITICAL" }, "personal_or_unrelated", "noise"],
    [{ relevance_class: "business_critical", source: "email_archive" }, "business_critical", "admin"],
  ])("%j", (t, rel, ti) => {
    const thread = { thread_id: "x", ...t };
    expect([relevance(thread), tier(thread)]).toEqual([rel, ti]);
  });

  test("meeting mail and categories", () => {
    expect(isMeetingMail({ thread_id: "a", subject: "Re: Invitation: Planning @ Mon" })).toBe(true);
    expect(isMeetingMail({ thread_id: "a", attachments: [{ filename: "invite.ics" }] })).toBe(true);
    expect(isMeetingMail({ thread_id: "a", business_function: "standup" })).toBe(true);
    expect(isMeetingMail({ thread_id: "a", subject: "Eventual consistency" })).toBe(false);
    const byId = Object.fromEntries(CATEGORIES.map((c) => [c.id, c]));
    const waiting = { thread_id: "w", follow_up_for_user: ["x"] };
    const due = { thread_id: "d", deadlines: '["2026-03-05"]' };
    expect([byId.waiting.filter(waiting), byId.action.filter(waiting), byId.action.filter(due), byId.action.filter({ thread_id: "e", deadlines: "[]" })]).toEqual([true, false, true, false]);
  });

  test.each([
    ["Re: Fwd: RE: Budget", "Budget"],
    ["  >> ** Fw: Q3 plan", "Q3 plan"],
    ["Re[2]: AW: Hello", "Hello"],
    ["Refunds are late", "Refunds are late"],
  ])("subject %j", (s, want) => {
    expect(cleanSubject(s)).toBe(want);
  });

  test("the list is deduplicated, newest first, with hidden threads and local unread changes", () => {
    const t = (id: string, at: string, more: Partial<Thread> = {}): Thread => ({ thread_id: id, latest_message_date: at, ...more });
    const list = [t("b", "2026-03-04T09:00:00Z"), t("a", "2026-03-04T09:00:00Z"), t("c", "2026-03-04T11:00:00Z", { is_unread: true }), t("b", "2026-01-01T00:00:00Z"), t("d", "2026-03-04T12:00:00Z", { is_archived: true }), t("e", "2026-03-04T12:00:00Z")];
    const shown = visibleThreads(list, CATEGORIES[0], new Set(["e"]), new Map([["c", false]]));
    expect(shown.map((x) => [x.thread_id, x.is_unread ?? null])).toEqual([
      ["c", false],
      ["a", null],
      ["b", null],
    ]);
    expect(visibleThreads(list, CATEGORIES[7], new Set(["e"]), new Map()).map((x) => x.thread_id)).toContain("d");
    expect([T0 - MIN, T0 - 20 * 60 * MIN, T0 - 3 * 1440 * MIN, T0 - 9 * 1440 * MIN].map((ms) => dateGroup(ms, T0))).toEqual(["Today", "Yesterday", "Earlier this week", "Older"]);
  });

  test("device drafts keep to their limits", () => {
    const d = clampDraft({ to: Array.from({ length: 25 }, (_, i) => `p${i}@x.test`), subject: "s".repeat(400), body: "b".repeat(13_000) });
    expect([d.to.length, d.cc.length, d.subject.length, d.body.length]).toEqual([20, 0, 300, 12_000]);
  });

  test("the assistant's reply stream", () => {
    expect(readReplyStream('data: {"type":"text","text":"Hi "}\n\ndata: {"type":"text","text":"Ana"}\ndata: [DONE]\n')).toBe("Hi Ana");
    expect(() => readReplyStream('data: {"type":"error","message":"Mailbox busy, please try again."}')).toThrow(/^Mailbox busy$/);
    expect(() => readReplyStream('data: {"type":"error"}')).toThrow("Vory couldn’t write that");
    expect(() => readReplyStream({ detail: "Not allowed" })).toThrow("Not allowed");
    expect(() => readReplyStream("")).toThrow("Vory wrote nothing back");
    expect(rewriteInstruction("", "my text")).toBe(
      'Rewrite my draft reply below. Make it clearer and tighter without changing what it says.\nKeep every name, number, date and commitment in my draft, and add nothing the thread does not support.\n\nMy draft:\n"""\nmy text\n"""',
    );
    expect([taskIdOf({ id: "t1" }), taskIdOf({ task: { id: 7 } }), taskIdOf({ data: { id: "t3" } }), taskIdOf({ task_id: "t4" }), taskIdOf({})]).toEqual(["t1", "7", "t3", "t4", null]);
  });
});

const ev = (over: Partial<CalEvent>): CalEvent => ({ ...normaliseEvent({ id: "e", subject: "Sync", start: { dateTime: new Date(T0).toISOString() } }, "me@x.test")!, ...over });

describe("calendar", () => {
  // TZ is UTC in the unit tests; T0 is Wednesday 4 March 2026, 10:00.
  test.each<[string, Partial<CalEvent>, number, string[]]>([
    ["one timed day", { end: T0 + 60 * MIN }, T0, ["10:00 to 11:00"]],
    ["one all-day day", { allDay: true, start: Date.parse("2026-03-04"), end: Date.parse("2026-03-05") }, T0, ["Wed 4 Mar, all day"]],
    ["three all-day days, seen on the second", { allDay: true, start: Date.parse("2026-03-04"), end: Date.parse("2026-03-07") }, Date.parse("2026-03-05"), ["Wed 4 Mar to Fri 6 Mar, all day", "Day 2 of 3"]],
    ["timed over three days, its first", { end: Date.parse("2026-03-06T12:00:00Z") }, T0, ["Day 1 of 3", "From 10:00"]],
    ["timed over three days, its middle", { end: Date.parse("2026-03-06T12:00:00Z") }, Date.parse("2026-03-05"), ["Day 2 of 3"]],
    ["timed over three days, its last", { end: Date.parse("2026-03-06T12:00:00Z") }, Date.parse("2026-03-06"), ["Day 3 of 3", "Until 12:00"]],
    ["seen after its end: its last day", { end: Date.parse("2026-03-05T09:00:00Z") }, Date.parse("2026-03-20"), ["Day 2 of 2", "Until 9:00"]],
    ["ending at midnight: one day", { end: Date.parse("2026-03-05T00:00:00Z") }, T0, ["10:00 to 0:00"]],
  ])("the detail's time of %s", (_, over, day, lines) => {
    expect(eventTimeLines(ev(over), day, "en-GB")).toEqual(lines);
  });

  test("normalising: a missing end lasts 30 minutes, all-day one day, the platform from the link", () => {
    const e = normaliseEvent({ id: "1", subject: "", start: { dateTime: "2026-03-04T10:00:00Z" }, meetingInfo: { joinUrl: "https://zoom.us/j/1" } }, "me@x.test")!;
    expect([e.end - e.start, e.title, e.platform, e.organizerIsMe]).toEqual([30 * MIN, "Zoom", "Zoom", true]);
    const a = normaliseEvent({ id: "2", subject: "Off", start: { date: "2026-03-04" }, end: { date: "2026-03-04" } }, "")!;
    expect([a.allDay, a.end - a.start]).toEqual([true, 1440 * MIN]);
    const d = normaliseEvent({ id: "3", subject: "X", start: "2026-03-04T10:00:00Z", organizer: { email: "boss@x.test" }, attendees: [{ email: "ME@x.test", status: "declined" }] }, "me@x.test")!;
    expect([d.declined, d.organizerIsMe, editable({ ...d, declined: false })]).toEqual([true, false, false]);
    expect(normaliseEvent({ id: "4" }, "")).toBeNull();
  });

  test.each([
    ["5 minutes after the start", 5, true],
    ["at the start", 0, true],
    ["10 minutes before", -10, true],
    ["15 minutes before", -15, false],
    ["after the end", 31, false],
  ])("a meeting recorded %s", (_, offset, linked) => {
    const e = ev({ end: T0 + 30 * MIN });
    const found = recordedMeeting(e, [{ id: "m", title: "  sync ", started: T0 + offset * MIN }], T0 + 60 * MIN);
    expect(found !== null).toBe(linked);
  });

  test("the closest recording wins, a future event links to nothing", () => {
    const e = ev({ end: T0 + 60 * MIN });
    const ms = [{ id: "far", title: "Sync", started: T0 + 40 * MIN }, { id: "near", title: "Sync", started: T0 - 2 * MIN }];
    expect(recordedMeeting(e, ms, T0 + 90 * MIN)?.id).toBe("near");
    expect(recordedMeeting(e, ms, T0 - MIN)).toBeNull();
  });

  test("range: Monday of this week, extended by 14 days to 120, not past a cut answer", () => {
    expect(new Date(weekStart(T0)).getDay()).toBe(1);
    expect([extendRange(14, false), extendRange(112, false), extendRange(120, false), extendRange(28, true)]).toEqual([28, 120, null, null]);
    const from = weekStart(T0);
    const last = ev({ start: from + 3 * 1440 * MIN + 5 * 60 * MIN });
    expect(rangeEnd(from, 14, [last], true)).toBe(from + 4 * 1440 * MIN);
    expect(rangeEnd(from, 14, [last], false)).toBe(from + 14 * 1440 * MIN);
  });

  test("upcoming fills gaps within the range; declined and cancelled hide; longer first at equal starts", () => {
    const from = weekStart(T0);
    const to = from + 14 * 1440 * MIN;
    const range = [ev({ id: "r1", end: T0 + 30 * MIN }), ev({ id: "r2", end: T0 + 90 * MIN }), ev({ id: "r3", cancelled: true })];
    const upcoming = [ev({ id: "u1", title: "sync", upcomingKey: "k1", end: T0 + 30 * MIN }), ev({ id: "u2", start: T0 + 60 * MIN, end: T0 + 90 * MIN }), ev({ id: "u3", start: to + MIN })];
    const out = mergeUpcoming(range, upcoming, [], from, to);
    expect(out.map((e) => e.id)).toEqual(["r2", "r1", "u2"]);
    expect(out[1].upcomingKey).toBe("k1");
    expect(mergeUpcoming(null, [], [ev({ id: "s" })], from, to).map((e) => e.id)).toEqual(["s"]);
  });

  test("conflicts and links", () => {
    const list = [ev({ id: "a", title: "Lunch", end: T0 + 60 * MIN }), ev({ id: "b", title: "Call", start: T0 + 30 * MIN, end: T0 + 45 * MIN }), ev({ id: "c", allDay: true })];
    expect(conflictText(conflicts(list, T0 + 15 * MIN, T0 + 40 * MIN))).toBe("You have Lunch and 1 more");
    expect(conflicts(list, T0 + 60 * MIN, T0 + 90 * MIN)).toEqual([]);
    expect(["docs.x.test/a", "http://x.test", "not a link", "javascript:alert(1)", "ftp://x.test"].map(withScheme)).toEqual(["https://docs.x.test/a", "http://x.test", null, null, null]);
  });
});

describe("the event editor", () => {
  test.each<[string, unknown[], { key: string; name: string }[], string[]]>([
    ["nothing connected", [], [], []],
    ["a Google provider by name", ["google"], [], ["google_meet"]],
    ["a Microsoft provider as an object", [{ provider: "Microsoft", email: "a@x.test" }], [], ["teams"]],
    ["both providers and a Zoom app", [{ type: "GOOGLE" }, "office365"], [{ key: "c-zoom", name: "Zoom" }], ["google_meet", "teams", "zoom"]],
    ["an app that only mentions zoom in passing", [], [{ key: "c-zoominfo", name: "ZoomInfo" }], []],
  ])("video call choices: %s", (_, providers, apps, ids) => {
    expect(videoChoices(providers, apps).map((c) => c.id)).toEqual(ids);
  });

  test("the pre-read and the task are written after the user's text and read back from it", () => {
    const task = { id: "t 7", title: "Ship the deck" };
    const full = composeDescription("Agenda first.\n", "https://docs.x.test/a", task, "https://app.x.test/");
    expect(full).toBe("Agenda first.\n\nPre-read\nhttps://docs.x.test/a\n\nTask: Ship the deck\nhttps://app.x.test/tasks/t%207");
    expect(splitDescription(full)).toEqual({ text: "Agenda first.", preRead: "https://docs.x.test/a", task });
    // Without a web address the link is the app's own path, and each block reads back on its own.
    expect(composeDescription("", null, task, "")).toBe("Task: Ship the deck\n/tasks/t%207");
    expect(splitDescription("Task: Ship the deck\n/tasks/t%207").task).toEqual(task);
    expect(splitDescription("Pre-read\nhttps://docs.x.test/a")).toEqual({ text: "", preRead: "https://docs.x.test/a", task: null });
    // Text that only looks like a block in the middle, or a pre-read that is no link, stays the user's.
    expect(splitDescription("Pre-read\nnot a link")).toEqual({ text: "Pre-read\nnot a link", preRead: null, task: null });
    expect(splitDescription("Task: a\n/tasks/1\n\nmore words").task).toBeNull();
  });

  test("suggested guests: the people met most often, without the user and those already chosen", () => {
    const people = (...emails: string[]) => emails.map((email) => ({ email, name: email === "ana@x.test" ? "Ana" : "", status: "" }));
    const list = [ev({ id: "1", attendees: people("ana@x.test", "me@x.test"), organizerEmail: "bo@x.test" }), ev({ id: "2", attendees: people("ana@x.test", "cy@x.test") }), ev({ id: "3", attendees: people("cy@x.test", "not-an-address") })];
    expect(suggestedGuests(list, "ME@x.test", [])).toEqual([
      { email: "ana@x.test", name: "Ana" },
      { email: "cy@x.test", name: "" },
      { email: "bo@x.test", name: "" },
    ]);
    expect(suggestedGuests(list, "me@x.test", ["ANA@x.test"], 1)).toEqual([{ email: "cy@x.test", name: "" }]);
  });
});

describe("day strip and week grid", () => {
  const at = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m).getTime();
  const ev = (id: string, start: number, end: number, allDay = false) => ({ id, title: id, start, end, allDay }) as unknown as CalEvent;

  test("the week runs Monday to Sunday around any of its days", () => {
    const days = weekOf(at(5, 15));
    expect(days.map((d) => new Date(d).getDate())).toEqual([2, 3, 4, 5, 6, 7, 8]);
    expect(days.every((d) => new Date(d).getHours() === 0)).toBe(true);
  });

  test("counts per day take events that run into a day, all-day ones too", () => {
    const days = weekOf(at(2, 9));
    const counts = countsByDay([ev("a", at(2, 9), at(2, 10)), ev("b", at(2, 23), at(3, 1)), ev("c", at(4, 0), at(5, 0), true), ev("d", at(8, 9), at(8, 9))], days);
    expect([...counts.values()]).toEqual([2, 1, 1, 0, 0, 0, 1]);
  });

  test("the grid's hours widen for early and late events, and a night event fills its day", () => {
    const days = weekOf(at(2, 9));
    expect(gridHours([ev("a", at(3, 9), at(3, 10))], days)).toEqual([8, 18]);
    expect(gridHours([ev("a", at(3, 6, 30), at(3, 7)), ev("b", at(4, 19), at(4, 20, 15))], days)).toEqual([6, 21]);
    expect(gridHours([ev("a", at(3, 22), at(4, 1))], days)).toEqual([8, 24]);
    expect(gridHours([ev("x", at(10, 5), at(10, 6)), ev("y", at(3, 5), at(3, 23), true)], days)).toEqual([8, 18]);
  });

  test.each([
    ["an hour at the start", at(2, 8), at(2, 9), { top: 0, height: 0.1 }],
    ["clipped at the end of the shown hours", at(2, 17), at(2, 20), { top: 0.9, height: 0.1 }],
    ["a five-minute event keeps a quarter hour", at(2, 13), at(2, 13, 5), { top: 0.5, height: 0.025 }],
    ["an event without an end lasts half an hour", at(2, 13), at(2, 13), { top: 0.5, height: 0.05 }],
  ])("%s", (_, start, end, want) => {
    const got = gridPlace(ev("e", start, end), at(2, 0), [8, 18])!;
    expect(got.top).toBeCloseTo(want.top, 6);
    expect(got.height).toBeCloseTo(want.height, 6);
  });

  test("all-day events and events outside the hours have no place", () => {
    expect(gridPlace(ev("e", at(2, 0), at(3, 0), true), at(2, 0), [8, 18])).toBeNull();
    expect(gridPlace(ev("e", at(2, 19), at(2, 20)), at(2, 0), [8, 18])).toBeNull();
  });
});

describe("recipients", () => {
  const known = threadContacts([
    { thread_id: "a", sender_name: "Ana Lima", sender_email: "ana@example.com", recipients: '["ben@example.com", {"email": "Ana@example.com"}]', cc: "Cy <cy@example.net>; not-an-address" },
    { thread_id: "b", sender_name: "Other Ana", sender_email: "ANA@example.com" },
  ] as Thread[]);

  test("the loaded threads' people, each address once with the first name seen", () => {
    expect(known).toEqual([
      { email: "ana@example.com", name: "Ana Lima" },
      { email: "ben@example.com", name: "" },
      { email: "cy@example.net", name: "Cy" },
    ]);
  });

  test.each([
    ["a word of the name", "lim", [], ["ana@example.com"]],
    ["the address", "be", [], ["ben@example.com"]],
    ["chosen ones are left out", "example", ["ANA@example.com"], ["ben@example.com", "cy@example.net", "carla@example.org"]],
    ["known before the backend's, each once", "c", [], ["ana@example.com", "ben@example.com", "cy@example.net", "carla@example.org"]],
    ["nothing typed, nothing offered", "  ", [], []],
  ])("%s", (_, q, taken, want) => {
    const remote = parseContacts({ contacts: [{ email: "carla@example.org", name: "Carla" }, "cy@example.net", { address: "bad" }] });
    expect(suggestContacts(q, known, remote, taken).map((c) => c.email)).toEqual(want);
  });

  test("autocomplete answers of other shapes", () => {
    expect(parseContacts(["Dee <dee@example.com>"])).toEqual([{ email: "dee@example.com", name: "Dee" }]);
    expect(parseContacts({ results: [{ address: "eve@example.com", display_name: "Eve" }] })).toEqual([{ email: "eve@example.com", name: "Eve" }]);
    expect(parseContacts(null)).toEqual([]);
  });
});

describe("the mail reader", () => {
  test.each([
    ["plain", "Hi\nthere", { main: "Hi\nthere", signature: "", quoted: "" }],
    ["signature and attribution", "Yes.\n-- \nAna\n\nOn Tue, Ben wrote:\n> Ok?", { main: "Yes.", signature: "Ana", quoted: "On Tue, Ben wrote:\n> Ok?" }],
    ["trailing > lines", "Agreed\n\n> first\n>\n> second\n", { main: "Agreed", signature: "", quoted: "> first\n>\n> second" }],
    ["a > line inside the text is not quoting", "a\n> b\nc", { main: "a\n> b\nc", signature: "", quoted: "" }],
    ["sent from", "Fine\n\nSent from my phone", { main: "Fine", signature: "Sent from my phone", quoted: "" }],
    ["nothing but quote stays whole", "> only quoted", { main: "> only quoted", signature: "", quoted: "" }],
    ["outlook rule", "See below\r\n-----Original Message-----\r\nFrom: x", { main: "See below", signature: "", quoted: "-----Original Message-----\nFrom: x" }],
  ])("body: %s", (_n, text, want) => expect(splitTextBody(text)).toEqual(want));

  test("suggested replies, recipients and the people of a thread", () => {
    expect(suggestedReplies({ suggested_replies: ["  Yes,  please ", { text: "No" }, "yes, please", 3, "x".repeat(301), "Later", "Fourth"] })).toEqual(["Yes, please", "No", "Later"]);
    expect(suggestedReplies({ suggested_replies: "Yes" })).toEqual([]);
    expect(suggestedReplies(null)).toEqual([]);
    expect(toLine(["a", "b", "c", "d"])).toBe("To a, b +2");
    expect(toLine(["a"])).toBe("To a");
    expect(recipientsOf({ to: '["Ana <ana@x.io>", {"email": "bo@x.io", "name": "Bo"}]' })).toEqual(["Ana", "Bo"]);
    expect(threadPeople([{ sender_email: "ANA@x.io", to: ["Ana Lee <ana@x.io>", "bo@x.io"] }, { sender_email: "bo@x.io", sender_name: "Bo", cc: "cy@x.io; " }])).toEqual([
      { name: "Ana Lee", email: "ANA@x.io" },
      { name: "Bo", email: "bo@x.io" },
      { name: "", email: "cy@x.io" },
    ]);
  });
});

describe("mail bodies: handlers never reach a parser", () => {
  test.each([
    ['<img src="x" onerror="alert(1)">', '<img src="x" >'],
    // an unquoted value runs to a space or ">": this "/" is the value's, and no handler follows
    ["<img/src=x/onerror=alert(1)>", "<img/src=x/onerror=alert(1)>"],
    ["<img/src='x'/onerror=alert(1)>", "<img/src='x'/>"],
    ["<div ONCLICK = 'a>b' id=k>y</div>", "<div  id=k>y</div>"],
    ['<p title="onclick=x">a</p>', '<p title="onclick=x">a</p>'],
    ["<!-- <b onclick=x> -->1 < 2 <a href=#>z</a>", "<!-- <b onclick=x> -->1 < 2 <a href=#>z</a>"],
    ["<b onclick", "<b "],
  ])("%s", (html, want) => expect(withoutHandlers(html)).toBe(want));
});
