import { close } from "../bridge";

export function NoticeView() {
  const notice = window.tavminNotice && typeof window.tavminNotice === "object" ? (window.tavminNotice as Record<string, unknown>) : {};
  return (
    <main class="view notice" data-view="notice">
      <p>{typeof notice.title === "string" ? notice.title : ""}</p>
      <button type="button" class="close" onClick={close}>
        Close
      </button>
    </main>
  );
}
