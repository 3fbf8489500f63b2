import { invoke } from "../lib/ipc";
import { pickContainer } from "./choices";
import { report } from "../lib/report";

const TIME_SLICE_MS = 1000;
const FRAME_RATE = 30;

interface Active {
  recorder: MediaRecorder | null;
  stream: MediaStream | null;
  queue: Promise<void>;
  stopping: boolean;
}

const state: Active = { recorder: null, stream: null, queue: Promise.resolve(), stopping: false };

function stopTracks(stream: MediaStream | null): void {
  stream?.getTracks().forEach((t) => t.stop());
}

// Chunks go to the native side strictly one after another, so a file is written in recorder order; the
// end call waits for the queue so it always follows the last chunk.
export async function startWebRecording(): Promise<void> {
  const stream = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: FRAME_RATE }, audio: true });
  let recorder: MediaRecorder;
  try {
    const mimeType = pickContainer((t) => MediaRecorder.isTypeSupported(t));
    recorder = mimeType ? new MediaRecorder(stream, { mimeType }) : new MediaRecorder(stream);
  } catch (err) {
    stopTracks(stream);
    throw err;
  }
  const track = stream.getVideoTracks()[0];
  // A refused start (one is running already, no file for it) records nothing: the bar shows the reason,
  // and a running recording keeps its recorder and its file.
  try {
    await invoke("capture_video_web_started", { title: track?.label || null });
  } catch (err) {
    stopTracks(stream);
    throw err;
  }
  state.recorder = recorder;
  state.stream = stream;
  state.stopping = false;
  state.queue = Promise.resolve();

  recorder.ondataavailable = (e) => {
    if (!e.data || e.data.size === 0) return;
    const blob = e.data;
    state.queue = state.queue.then(async () => {
      try {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        await invoke("capture_video_web_chunk", bytes);
      } catch (err) {
        // a lost chunk leaves a gap; the recording goes on
        report("capture_video_web_chunk")(err);
      }
    });
  };
  recorder.onstop = () => {
    const s = state.stream;
    void state.queue.then(async () => {
      await invoke("capture_video_web_end").catch(report("capture_video_web_end"));
      stopTracks(s);
      if (state.recorder === recorder) {
        state.recorder = null;
        state.stream = null;
      }
    });
  };
  track?.addEventListener("ended", () => {
    if (!state.stopping) invoke("capture_video_stop").catch(report("capture_video_stop"));
  });
  try {
    recorder.start(TIME_SLICE_MS);
  } catch (err) {
    stopTracks(stream);
    state.recorder = null;
    state.stream = null;
    await invoke("capture_video_web_failed").catch(report("capture_video_web_failed"));
    throw err;
  }
}

export function stopWebRecording(): void {
  state.stopping = true;
  if (state.recorder && state.recorder.state !== "inactive") state.recorder.stop();
  else invoke("capture_video_web_end").catch(report("capture_video_web_end"));
}
