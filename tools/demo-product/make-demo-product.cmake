# Writes the package builder's input for the demo product "Varnel Synthesizer" at one version:
# the three bundles with their property lists and the notices folder, each component in a folder
# of its own, and the package description that names them. Run at build time:
#   cmake -DOUTPUT=<folder> -DVERSION=<x.y.z> -P make-demo-product.cmake
if(NOT OUTPUT OR NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "OUTPUT and VERSION (x.y.z) are required")
endif()

set(product "de.varnelaudio.varnelsynthesizer")
set(name "Varnel Synthesizer")
file(REMOVE_RECURSE "${OUTPUT}")

function(write_bundle component path package_type)
    set(contents "${OUTPUT}/${component}/${path}/Contents")
    file(WRITE "${contents}/Info.plist" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
	<key>CFBundleIdentifier</key>
	<string>${product}</string>
	<key>CFBundleName</key>
	<string>${name}</string>
	<key>CFBundlePackageType</key>
	<string>${package_type}</string>
	<key>CFBundleShortVersionString</key>
	<string>${VERSION}</string>
	<key>CFBundleVersion</key>
	<string>${VERSION}</string>
</dict>
</plist>
")
    file(WRITE "${contents}/MacOS/${name}" "Stand-in for the ${name} ${VERSION} binary.\n")
endfunction()

write_bundle(vst3 "Library/Audio/Plug-Ins/VST3/${name}.vst3" BNDL)
write_bundle(audio-unit "Library/Audio/Plug-Ins/Components/${name}.component" BNDL)
write_bundle(standalone "Applications/${name}.app" APPL)
file(WRITE "${OUTPUT}/notices/Library/Application Support/${name}/Third-Party/ThirdPartyNotices.txt"
    "Third-party notices of ${name} ${VERSION}.\n")

set(components "")
foreach(row IN ITEMS "vst3|VST3|true|vst3|vst3"
                     "audio-unit|Audio Unit|true|au|audio-unit"
                     "standalone|Standalone|true|standalone|standalone"
                     "third-party-notices|Lizenzhinweise|false|notices|notices")
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 choice)
    list(GET row 1 title)
    list(GET row 2 selectable)
    list(GET row 3 suffix)
    list(GET row 4 root)
    if(components)
        string(APPEND components ",\n")
    endif()
    string(APPEND components "    {\"choice\": \"${choice}\", \"title\": \"${title}\", "
        "\"selectable\": ${selectable}, \"identifier\": \"${product}.installer.${suffix}\", "
        "\"version\": \"${VERSION}\", \"install_location\": \"/\", \"root\": \"${root}\"}")
endforeach()
file(WRITE "${OUTPUT}/package.json" "{
  \"schema\": \"varnel-package-description/v1\",
  \"title\": \"${name}\",
  \"product_id\": \"${product}.installer\",
  \"version\": \"${VERSION}\",
  \"components\": [
${components}
  ]
}
")
