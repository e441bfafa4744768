export { NoticeBanner as NoticeView } from "../session/notice_banner";
