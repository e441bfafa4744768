// Every text of the setup page, byte for byte. Texts that name the install page take its address
// (without the scheme) as an argument.

export const administratorPhrase = "enter an administrator’s name and password for this computer";
export const reopenAdvice = "Quit and reopen Tavmin, then try again.";

export const documentTitles = { removed: "Tavmin", setup: "Set up Tavmin" } as const;

export const labels = {
  getNewCode: "Get a new code",
  tryAgain: "Try again",
  startOver: "Start over",
  setUp: "Set up",
  setUpAgain: "Set up again",
  continue: "Continue",
  done: "Done",
  signOut: "Sign out…",
  downloadTavmin: "Download Tavmin",
  later: "Later",
  notNow: "Not now",
  cancel: "Cancel",
  help: "?",
  helpName: "Help with setup",
} as const;

type InstallText = (installPage: string) => string;

/** The failure texts by code; the default is `unlistedFailure`. */
export const failureTexts: Readonly<Record<string, string | InstallText>> = {
  authorization_cancelled: "The approval window was closed, so nothing changed. Try again when you’re ready.",
  administrator_required: "That account can’t approve setup. Use an administrator account for this computer.",
  setup_unavailable: (page) => `Tavmin couldn’t start setup. Install Tavmin again from ${page}, then try again.`,
  server_unreachable: "Can’t reach Tavmin. Check this computer’s internet connection, then try again.",
  pairing_expired: "The code expired before it was entered. Get a new code and enter it in the Tavmin app on your iPhone.",
  declined: "Setup was declined. Get a new code when you’re ready.",
  pairing_declined: "The request was declined on the iPhone. Get a new code when you’re ready.",
  pairing_review_required:
    "The approval kept changing before this computer joined, so nothing was added. Get a new code and approve it on the iPhone.",
  no_standard_account:
    "There’s no account Tavmin can limit. Create a standard account in this computer’s settings, then try again.",
  identity_unavailable: "Tavmin couldn’t read this computer’s accounts. Try again.",
  protected_scope: "That account can’t be limited. Choose a standard account.",
  native_release_unverified:
    "Tavmin couldn’t confirm that the previous limits were turned off. Try again within 15 minutes; after that, get a new code.",
  service_failed: "This computer joined, but Tavmin didn’t start. Try again to finish setting it up.",
  native_access_unavailable: (page) =>
    `Some of Tavmin’s files are missing from this computer, so its limits couldn’t be turned back on. Install Tavmin again from ${page}, then try again.`,
  native_ownership_conflict: (page) =>
    `Tavmin’s sign-in files on this computer were changed by someone else, so Tavmin left them alone. Ask this computer’s administrator to uninstall Tavmin, then install it again from ${page}.`,
  service_stop_failed: "Tavmin couldn’t pause its service, so nothing changed. Try again.",
  setup_stopped: "Setup stopped before it finished. " + reopenAdvice,
  setup_running:
    "Tavmin is already being set up on this computer, maybe in another window. Finish or close that setup, then try again.",
  start_over_release_unverified:
    "Tavmin couldn’t confirm that the old setup’s limits were turned off, so the account Tavmin manages stays locked. Try again.",
  start_over_failed: "Starting over didn’t finish, so the account Tavmin manages stays locked. Try again.",
  client_update_required:
    "This version of Tavmin is out of date. Download the latest version, install it, then set up this computer again.",
};

export const unlistedFailure = "Setup didn’t finish. " + reopenAdvice;

/** "approval_expired", explained with a button label. */
export const approvalExpired = (label: string) =>
  ["The approval took longer than 5 minutes, so nothing changed. Choose", label, "and approve it again."].join(" ");

/** The codes explained differently while the daemon is not connected: the failure and what the button does. */
export const disconnectedExplanations: Readonly<Record<string, readonly [string, string]>> = {
  pairing_expired: ["The code expired before it was entered.", "get a new code"],
  start_over_release_unverified: [
    "Tavmin couldn’t confirm that the old setup’s limits were turned off, so the account Tavmin manages stays locked.",
    "try again",
  ],
  start_over_failed: ["Starting over didn’t finish, so the account Tavmin manages stays locked.", "try again"],
};

export const renewedNotices: Readonly<Record<string, string>> = {
  expired: "The code expired. Here’s a new one.",
  declined: "The request was declined on the iPhone. Here’s a new code.",
  review: "Something changed before this computer joined, so nothing was added. Enter this new code on the iPhone to choose again.",
};

export const titles = {
  removed: "Removed from the group",
  stateLost: "Tavmin needs to be set up again",
  reEnrolment: "Set up this computer again",
  intro: "Set up this computer",
  authorizing: "Approve as an administrator",
  accounts: "Which account on this computer should Tavmin limit?",
  starting: "Getting a code…",
  codeExpired: "Getting a new code…",
  scan: "Add this computer from your iPhone",
  waiting: "Enter this code in the Tavmin app on your iPhone",
  matched: (group: string) => `Set up this computer for ${group}?`,
  approvalPrompt: "Approve setup",
  settingUp: "Setting up…",
  active: "This computer is set up",
  updateRequired: "Update Tavmin to continue",
  error: "Let’s try that again",
} as const;

export const descriptions = {
  removed: "This computer’s limits are off. You can uninstall Tavmin or set it up again.",
  stateLost:
    "Tavmin can’t read its saved setup on this computer, so the account it manages locks until Tavmin is set up again. To fix it, sign in to an administrator account on this computer, open Tavmin there and choose Start over.",
  reEnrolment:
    "Tavmin no longer recognizes this computer. An administrator of this computer needs to approve setting it up again.",
  intro: "Tavmin runs on this computer, so limits keep working even when it’s offline.",
  administrator: "In the window that opened, " + administratorPhrase + ".",
  accounts: "Administrator accounts can’t be limited, so they aren’t listed.",
  starting: "Connecting to Tavmin…",
  codeExpired: "The code expired. Getting ready for a new one…",
  scan: "Scan the QR code, or enter the code in the Tavmin app.",
  waiting: "In the Tavmin app, tap Add a device, then Enter the code.",
  matched: (group: string, manager: string | undefined, selected: string | undefined) =>
    "This computer was approved in the Tavmin app" +
    (manager !== undefined ? " by " + manager : "") +
    ". The managers of " +
    group +
    " will set the limits for " +
    (selected !== undefined ? "the account " + selected : "the selected account") +
    ".",
  signOutToFinish: "Sign out and back in to finish setting up Tavmin.",
  active: "Set limits in the Tavmin app on your iPhone. You can close this window.",
} as const;

export const thisGroup = "this group";

export const body = {
  limitsRow: "Limits on this computer",
  limitsOff: "Off",
  stateLostWarning:
    "Start over from an administrator account, not the account Tavmin manages. Once this computer is added again, remove its old entry in the Tavmin app on your iPhone.",
  stepsLabel: "Setup steps",
  steps: [
    administratorPhrase.charAt(0).toUpperCase() + administratorPhrase.slice(1) + ".",
    "Choose the account Tavmin should limit.",
    "Scan the code shown here with your iPhone, then choose who uses this computer.",
  ],
  accountsLabel: "Choose the account to limit",
  qrCaption: "Scan with your iPhone’s Camera",
  qrName: "QR code to add this computer",
  codeName: (shown: string) => "Setup code " + shown,
  expiresIn: "Expires in",
  status: "Status",
  waitingForCode: " Waiting for the code to be entered…",
  offline: "This computer is offline. Tavmin keeps trying until the code expires.",
  groupRow: "Group",
  accountRow: "Account",
  approvalPrompt: "Click Set up, then " + administratorPhrase + " when asked.",
  turningOn: (selected: string | undefined) => "Turning on Tavmin for " + (selected ?? "the chosen account") + "…",
  waitingStatus: "Waiting…",
  activeFor: (selected: string | undefined) =>
    selected !== undefined ? "Tavmin is on for " + selected + "." : "Tavmin is on for this computer.",
  codeRow: "Code",
  expired: "Expired",
  feedbackLabel: "Setup feedback",
} as const;

export type SetupAction = "start" | "select" | "join" | "decline" | "retry";

export const actionFailures = {
  noAnswer: "Couldn’t reach Tavmin on this computer. " + reopenAdvice,
  busy: "Another setup action is in progress. Wait for it to finish, then try again.",
  byAction: {
    start: "Couldn’t start setup.",
    select: "Couldn’t confirm the selected account.",
    join: "Couldn’t confirm setup.",
    decline: "Couldn’t cancel setup.",
    retry: "Couldn’t restart setup.",
  } satisfies Record<SetupAction, string>,
} as const;
