# Writes the extension bundle's Info.plist: cmake -DDIGEST_FILE=... -DOUT=... -P info_plist.cmake
file(READ ${DIGEST_FILE} digest)
string(STRIP "${digest}" digest)
file(WRITE ${OUT}.tmp "<plist><dict>
<key>CFBundleIdentifier</key><string>com.quorvane.tavmin.macos.dnsproxy</string>
<key>CFBundleExecutable</key><string>TavminNetworkFilter</string>
<key>CFBundlePackageType</key><string>SYSX</string>
<key>NetworkExtension</key><dict><key>NEProviderClasses</key><dict>
<key>com.apple.networkextension.filter-data</key><string>TavminNetworkFilter</string>
<key>com.apple.networkextension.dns-proxy</key><string>TavminDNSProxy</string>
</dict></dict>
<key>TavminPolicySocket</key><string>/var/run/com.quorvane.tavmin.session/network.sock</string>
<key>TavminWebsiteListsSHA256</key><string>${digest}</string>
</dict></plist>
")
file(RENAME ${OUT}.tmp ${OUT})
