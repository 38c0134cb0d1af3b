/*
 * Holds Qt style sheets as compile-time strings, to be handed to setStyleSheet() as they stand,
 * except for the tips box, whose base and colour are joined first. Button and link styles pair a
 * normal rule with a pressed one that moves the caption 2 px to the right; what the pressed rule
 * leaves out still comes from the normal rule.
 */
#pragma once

// Style sheets shared by the window's pages.

inline constexpr char kRedButtonStyle[] =
    "QPushButton {\n"
    "    color: rgba(255, 255, 255, 1);\n"
    "    border: 0px solid rgba(230,0,51,100%);\n"
    "    border-radius: 19px;\n"
    "    font-size: 14px;\n"
    "    padding-top: -2px;\n"
    "    padding-left: 0px;\n"
    "    background-color: rgba(230,0,51,100%);\n"
    "}\n"
    "QPushButton:pressed {\n"
    "    padding-top: -2px;\n"
    "    padding-left: 2px;\n"
    "}";

// Same sizes, radius and paddings as the red style, so swapping the two changes colours without
// moving the caption. It only looks inactive: the button still takes clicks unless it is disabled
// as well.
inline constexpr char kGreyButtonStyle[] =
    "QPushButton {\n"
    "    color: rgba(102, 102, 102, 1);\n"
    "    border: 0px solid #666666;\n"
    "    border-radius: 19px;\n"
    "    font-size: 14px;\n"
    "    padding-top: -2px;\n"
    "    padding-left: 0px;\n"
    "    background-color: rgba(102,102,102,40%);\n"
    "}\n"
    "QPushButton:pressed {\n"
    "    padding-top: -2px;\n"
    "    padding-left: 2px;\n"
    "}";

// The shared end of the link styles: paddings, and the small shift when pressed.
#define QUORIX_LINK_STYLE_TAIL                     \
    "    border: 0px solid rgba(230,0,51,100%);\n" \
    "    font-size: 14px;\n"                       \
    "    padding-top: -2px;\n"                     \
    "    padding-left: 0px;\n"                     \
    "}\n"                                          \
    "QPushButton:pressed {\n"                      \
    "    padding-top: -2px;\n"                     \
    "    padding-left: 2px;\n"                     \
    "}"

// The literal opens the rule and sets the colour; the tail joined to it at compile time closes the
// brace, so neither half is a valid sheet alone.
inline constexpr char kWhiteLinkStyle[] =
    "QPushButton {\n    color: rgba(255,255,255,1);\n" QUORIX_LINK_STYLE_TAIL;

inline constexpr char kGreyLinkStyle[] =
    "QPushButton {\n    color: rgba(102,102,102,1);\n" QUORIX_LINK_STYLE_TAIL;

#undef QUORIX_LINK_STYLE_TAIL

inline constexpr char kWhiteLabelStyle[] = "QLabel {\n\tcolor: #FFFFFF;}";
inline constexpr char kGreyLabelStyle[] = "QLabel {\n\tcolor: #555555;}";

inline constexpr char kManualLabelOnStyle[] = "QLabel {\n\tcolor: #FFFFFF;\n\tfont-size: 14px;\n}";
inline constexpr char kManualLabelOffStyle[] = "QLabel {\n\tcolor: #666666;\n\tfont-size: 14px;\n}";

// Without a selector, these colours also reach the child widgets of the one they are set on.
inline constexpr char kDialogStyle[] = "color: rgb(255, 255, 255);\nbackground-color: rgb(43, 43, 43);";

// The progress tips box: the base, then one of the colours.
inline constexpr char kTipsBaseStyle[] =
    "margin-top: 0px;\nfont-size: 15px;\nborder-width: 0px;\nborder-style: outset;";
// A bare declaration to append to kTipsBaseStyle, whose closing semicolon keeps the joined text
// valid.
inline constexpr char kTipsGrey[] = "color: #888888;";
inline constexpr char kTipsGreen[] = "color:green;";
inline constexpr char kTipsYellow[] = "color:yellow;";
inline constexpr char kTipsRed[] = "color:red;";

// Icon resources.
inline constexpr char kIconDir[] = ":/source/dododu/icon/";
