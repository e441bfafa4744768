// Values fixed when the interface is built.

declare const __TAVMIN_INSTALL_URL__: string;

/** Where a parent installs Tavmin on another computer: the web origin of this build + "/install". */
export const installURL: string = __TAVMIN_INSTALL_URL__;

/** The install page as the texts show it: without the scheme. */
export const installPage: string = installURL.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
