import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

const calls: { command: string; args: unknown }[] = [];
const answers = new Map<string, () => Promise<unknown>>();
vi.mock("../../src/lib/ipc", () => ({
  invoke: (command: string, args?: unknown) => {
    calls.push({ command, args });
    return answers.get(command)?.() ?? Promise.resolve(null);
  },
}));

const { startWebRecording, stopWebRecording } = await import("../../src/capture/webRecording");

class FakeTrack {
  stopped = false;
  label = "Entire screen";
  addEventListener() {}
  stop() {
    this.stopped = true;
  }
}

class FakeStream {
  track = new FakeTrack();
  getTracks() {
    return [this.track];
  }
  getVideoTracks() {
    return [this.track];
  }
}

class FakeRecorder {
  static made: FakeRecorder[] = [];
  static isTypeSupported = () => true;
  state: "inactive" | "recording" = "inactive";
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(public stream: FakeStream) {
    FakeRecorder.made.push(this);
  }
  start() {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.onstop?.();
  }
}

let streams: FakeStream[] = [];

beforeEach(() => {
  calls.length = 0;
  answers.clear();
  FakeRecorder.made = [];
  streams = [];
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("navigator", {
    mediaDevices: {
      getDisplayMedia: async () => {
        const s = new FakeStream();
        streams.push(s);
        return s;
      },
    },
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("a recording in the capture page", () => {
  test("a refused start shows the native text, records nothing and leaves the running recording alone", async () => {
    await startWebRecording();
    const first = FakeRecorder.made[0];
    expect(first.state).toBe("recording");

    answers.set("capture_video_web_started", () => Promise.reject("The screen is already being recorded."));
    await expect(startWebRecording()).rejects.toBe("The screen is already being recorded.");
    // The second picker's stream is let go and no recorder runs for it.
    expect(streams[1].track.stopped).toBe(true);
    expect(FakeRecorder.made.filter((r) => r.state === "recording")).toEqual([first]);

    // The stop still reaches the first recorder.
    stopWebRecording();
    expect(first.state).toBe("inactive");
    await vi.waitFor(() => expect(calls.map((c) => c.command)).toContain("capture_video_web_end"));
    expect(streams[0].track.stopped).toBe(true);
  });

  test("a start the native side cannot open a file for fails with its text", async () => {
    answers.set("capture_video_web_started", () => Promise.reject("Couldn't create Videos\\Vory for the recording."));
    await expect(startWebRecording()).rejects.toBe("Couldn't create Videos\\Vory for the recording.");
    expect(FakeRecorder.made.every((r) => r.state === "inactive")).toBe(true);
    expect(streams[0].track.stopped).toBe(true);
    expect(calls.map((c) => c.command)).not.toContain("capture_video_web_chunk");
  });
});
