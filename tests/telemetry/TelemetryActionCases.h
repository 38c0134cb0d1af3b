#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QVariant>

// Expected action-event records of a dulo camera whose gimbal stands at pan 36000, tilt -7200, built with the
// comment "c": every action at least once, and each data rule's branches.
struct ActionCase {
    const char* tag;
    int action;
    const char* text;
    QVariantList values;  // the first four values
    QJsonValue data;      // undefined: no "data" key
    QString comment;
};

QList<ActionCase> actionCases();
