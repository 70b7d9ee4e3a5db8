// When a video needs the user's own FFmpeg, and what the notice says about it.
import type { CapabilityInfo, Json, UiSettings } from "../records/records";

export type Platform = "windows" | "macos" | "linux";
export type NoticeContext = "open" | "export";

interface SystemCodecs {
  label: string;
  containers: string[];
}

function mediaField(capabilities: CapabilityInfo, key: string): Json | undefined {
  const media = capabilities.media;
  return media && typeof media === "object" && !Array.isArray(media) ? media[key] : undefined;
}

export function systemCodecs(capabilities: CapabilityInfo): SystemCodecs | null {
  const codecs = mediaField(capabilities, "system_codecs");
  if (!codecs || typeof codecs !== "object" || Array.isArray(codecs)) return null;
  const containers = Array.isArray(codecs.containers) ? (codecs.containers as string[]) : ["mp4"];
  return { label: typeof codecs.label === "string" ? codecs.label : "", containers };
}

export function detectedFfmpeg(capabilities: CapabilityInfo): string[] {
  const external = mediaField(capabilities, "external_ffmpeg");
  if (!external || typeof external !== "object" || Array.isArray(external)) return [];
  return Array.isArray(external.detected) ? (external.detected as string[]) : [];
}

export function needsFfmpegForExport(settings: UiSettings, capabilities: CapabilityInfo): boolean {
  const codec = settings.video_codec || "auto";
  if (settings.task !== "video" || (codec !== "h264" && codec !== "hevc")) return false;
  if ((settings.external_ffmpeg_path ?? "").trim()) return false;
  const codecs = systemCodecs(capabilities);
  if (codecs && codecs.containers.includes(settings.video_container || "mp4")) return false;
  return detectedFfmpeg(capabilities).length === 0;
}

/** Whether a probe failure is one an outside FFmpeg would fix. */
export function probeNeedsFfmpeg(data: { [key: string]: Json }): boolean {
  if (data.reason === "external_ffmpeg_required") return true;
  return typeof data.error_message === "string" && data.error_message.toLowerCase().includes("patent-licensed format");
}

export function platformFromUserAgent(agent: string): Platform {
  const lower = agent.toLowerCase();
  if (lower.includes("windows")) return "windows";
  if (lower.includes("mac os") || lower.includes("macintosh")) return "macos";
  return "linux";
}

export function defaultInstallCommand(platform: Platform): string {
  if (platform === "macos") return "brew install ffmpeg";
  if (platform === "linux") return "sudo apt install ffmpeg";
  return "winget install --id=Gyan.FFmpeg -e";
}

export function noticeTitle(context: NoticeContext, names: string[], codecs: string, container: string): string {
  if (context === "export") {
    return codecs && container !== "mp4" ? "H.264 and HEVC in MKV need FFmpeg" : "H.264 and HEVC export needs FFmpeg";
  }
  return names.length > 1 ? "These videos need FFmpeg" : "This video needs FFmpeg";
}

/** The explanation around the install command: the text before it and after it. */
export function noticeExplanation(context: NoticeContext, codecs: string): [string, string] {
  if (context === "export" && codecs) {
    return [
      `${codecs} writes H.264 and HEVC into MP4 without any extra software. Choose MP4 as the container, or install FFmpeg (for example `,
      ") for MKV and select it under Advanced settings → Video.",
    ];
  }
  if (codecs) {
    return [
      `Neither Brivane nor ${codecs} can decode this format (for example WMV, DivX or FLV). Photos, and H.264 or HEVC videos from phones and cameras, open without extra software. To open this file, install FFmpeg (for example `,
      ") and select it under Advanced settings → Video.",
    ];
  }
  return [
    "Phone and camera videos need FFmpeg. Brivane only includes royalty-free video formats (AV1, VP9, FFV1 and more). To open H.264 or HEVC videos, or to export them, install FFmpeg (for example ",
    "); Brivane uses it as soon as it is installed. Photos work without it.",
  ];
}

/** The names the notice lists: the media item's name, else the path's last part, else the path. */
export function noticeNames(paths: string[], items: { path: string; name: string }[]): string[] {
  return paths.map((path) => items.find((item) => item.path === path)?.name || path.split(/[\\/]/).pop() || path);
}
