// Display helpers shared by every region that shows sizes and times.

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(count: number): string {
  if (!Number.isFinite(count) || !(count > 0)) return "—";
  const index = Math.min(4, Math.max(0, Math.floor(Math.log(count) / Math.log(1024))));
  const value = count / 1024 ** index;
  return `${value.toFixed(index >= 3 ? 1 : 0)} ${BYTE_UNITS[index]}`;
}

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || !(seconds > 0)) return "—";
  const s = Math.floor(seconds + 0.5);
  if (s >= 86_400) return `${Math.floor(s / 86_400)}d ${Math.floor((s % 86_400) / 3_600)}h`;
  if (s >= 3_600) return `${Math.floor(s / 3_600)}h ${Math.floor((s % 3_600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
  return `${s}s`;
}
