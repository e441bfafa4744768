// The texts of the session pages and the ask-for-more-time form, byte for byte. The golden test
// (strings.test.ts) keeps them from changing by accident.

export const stateLabels = {
  limited: "Available",
  downtime: "Downtime",
  blocked: "Blocked",
  no_limit: "Available",
  offline: "Offline",
  unknown: "Unknown",
  protectionOff: "Protection off",
  low: "Low",
} as const;

export const durationUnits = {
  hr: " hr",
  min: " min",
  hour: " hour",
  hours: " hours",
  minute: " minute",
  minutes: " minutes",
} as const;

export const sessionTexts = {
  until: "Until",
  cantSignIn: "Can’t sign in",
  locksNow: "Locks now",
  locksAt: "Locks at",
  offlineTimeEndsAt: "Offline time ends at",
  protectionIsOff: "Protection is off",
  untilJoin: " until ",
  noLimit: "No limit",
  noTitle: "—",
  leftOnComputer: "left on this computer, at most",
  leftToday: "left today, at most",
  screenWillLock: "Your screen will lock",
  updateTitle: "Update Tavmin to continue",
  updateText: "This version of Tavmin is out of date.",
  updateLimitsStillWork: " Your limits still work on this computer until it is updated.",
  downloadTavmin: "Download Tavmin",
  protectionSoonBefore: "Protection turns back on at",
  protectionSoonAfter: ". Save your work. The screen may lock if your time is used up.",
  protectionPausedBefore: "Time limits, downtime and website blocks are paused on this computer. They turn back on at",
  protectionPausedAfter: ".",
  offlineNotice: "Only your remaining time on this computer works offline. The rest of today is unknown.",
  staleTitle: "Status needs a fresh check",
  lastChecked: " · last checked ",
  signOutNotice: "Sign out and back in to finish setting up Tavmin.",
  today: "Today",
  usageUnavailable: "Usage unavailable",
  used: " used",
  countedOnAllDevices: " counted toward your limit on all devices",
  askHeading: "Ask for more time",
  blockedWebsites: "Blocked websites",
  domainJoin: ", ",
  filterNotSetUp: "Website filtering isn’t set up yet. An administrator of this computer can finish it in the Tavmin window.",
  filterUnavailable: "Website filtering is unavailable. Check this computer in the Tavmin app.",
  close: "Close",
} as const;

export const websiteSetupTexts = {
  heading: "Finish website setup",
  step1: "Click Turn on website filtering.",
  step2Button: "Open System Settings",
  step2Rest: ", turn on Tavmin, then enter an administrator’s name and password.",
  step3: "When macOS asks to filter network content, click Allow yourself before you hand back this Mac. Open connections restart once.",
  settingsFailed: "Couldn’t open System Settings. Open it, then go to General > Login Items & Extensions > Network Extensions.",
} as const;

export const chartTexts = {
  usedBefore: "Used ",
  usedAfter: " today, now ",
  unavailable: "Usage unavailable today",
  unavailableNow: ", now ",
  window: "Today, 7 AM to 7 AM.",
  missingCoverage: " elapsed hourly buckets have missing coverage.",
  blocked: "Blocked",
  downtime: "Downtime",
  bandTo: " to ",
  bandEnd: ".",
  footer: "Bars show reported usage. Hourly placement is approximate. Times use the schedule’s timezone.",
  now: "Now",
  noData: "no data",
} as const;

export const graceTexts = {
  title: "Your screen will lock",
  startOverTitle: "Tavmin needs to be set up again",
  locking: "Locking",
  at: " at ",
  startOverText: "Sign in to an administrator account and choose Start over.",
  in: " in ",
  seconds: " seconds",
} as const;

export const noticeTexts = {
  defaultTitle: "Tavmin",
  defaultBody: "Open Tavmin to check your current time.",
  actionFailed: "Open Tavmin to check whether the action completed.",
  close: "Close",
} as const;

export const askTexts = {
  formLabel: "Ask for more time",
  reasonLabel: "Reason",
  reasonPlaceholder: "Optional",
  ask: "Ask",
  askFor: "Ask for +",
  plus: "+",
  tooLong: "Use 500 characters or fewer",
  pending: "Waiting for approval in the Tavmin app",
  expires: " · expires ",
  from: " · from ",
  approved: " · approved",
  youAskedFor: " · you asked for ",
  declined: "Not approved",
  dot: " · ",
  askAgainAt: " · ask again at ",
  expired: "No answer · request expired",
  rejected: "Request could not be accepted",
  noteFrom: "Note from",
  note: "Note",
  noteJoin: ": ",
  sentQuick: "Request sent · if time arrives before the screen locks, you keep working; otherwise unlock once it’s approved",
  sentFull: "Waiting for approval in the Tavmin app",
  notConfirmed: "Request not confirmed.",
  sendAgain: "Send again",
  quickButton: "Ask for +15 min",
} as const;

export const askReasonTexts: Readonly<Record<string, string>> = {
  offline: "Asking needs a connection",
  throttled: "You can ask again later",
  unknown: "Time is not known yet",
};
